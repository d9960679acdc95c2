#pragma once
// SHA-256 over a list of text fields without ambiguity: each field is fed as
// its decimal length, ":", its bytes and "|", so ("ab", "c") and ("a", "bc")
// can never give the same bytes.
//
//   Sha256 state;
//   digest_framed_field(state, "phase-gate");   // the domain tag, framed like the rest
//   digest_framed_field(state, phase_id);
//   std::string id = state.finish_hex();

#include <memory>
#include <string>
#include <string_view>

namespace qb {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The 64 lower-case hex digits; the state is spent afterwards.
  std::string finish_hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The frame of one field: "<length>:<bytes>|".
std::string framed_field(std::string_view field);
void digest_framed_field(Sha256& state, std::string_view field);

}  // namespace qb
