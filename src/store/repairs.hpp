// Start-up data repairs run by init_db inside its one transaction.
//
// `run_record_repairs` carries legacy data forward and repairs and re-derives
// stored evidence values; `run_lyric_repairs` re-validates and back-fills the
// lyric columns. Each step is idempotent: run on its own result it changes
// nothing but `updated_at` values. Called only from init_db.
#pragma once

namespace quorvane::store {

class Connection;

void run_record_repairs(Connection& conn);
void run_lyric_repairs(Connection& conn);

}  // namespace quorvane::store
