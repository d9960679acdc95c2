#pragma once
// The one JSON layer: strict reading (util/json/parse.h), compact writing
// (util/json/write.h), typed codecs (util/json/codec.h) and member tables for
// records and enums (util/json/record.h).

#include "util/json/codec.h"
#include "util/json/parse.h"
#include "util/json/record.h"
#include "util/json/write.h"
