#pragma once
// The start-up pool of quillbark.db: opened once the migrations have been
// applied, with at most 10 connections, and registered under
// "sqlite:quillbark.db" so that commands find it until the owned pool takes
// its place (owned_pool.h).

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>

#include "db/pool_registry.h"
#include "util/error.h"

namespace qb::owned_pool {

inline constexpr std::uint32_t kStartupMaxConnections = 10;

// Applies the program's migrations on a blocking thread, then registers the
// start-up pool. When the path cannot be resolved or the migrations fail,
// nothing is registered; that is logged and said to the user.
boost::asio::awaitable<Result<void>> open_startup_pool(
    std::shared_ptr<db::PoolRegistry> registry,
    std::function<Result<std::filesystem::path>()> resolve_db_path);

}  // namespace qb::owned_pool
