#include "store/repairs.hpp"

#include "store/db.hpp"

namespace quorvane::store {

// The repair steps arrive with the evidence store; until then an empty
// database (the only kind this release creates) needs none.
void run_record_repairs(Connection&) {}
void run_lyric_repairs(Connection&) {}

}  // namespace quorvane::store
