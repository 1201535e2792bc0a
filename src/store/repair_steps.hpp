// The single repair steps behind run_record_repairs and run_lyric_repairs,
// for the store's own callers (re-classification after a catalog change) and
// tests. Each runs on the caller's connection, inside the caller's
// transaction, and is idempotent.
#pragma once

namespace quorvane::store {

class Connection;

void repair_legacy_candidates(Connection& conn);
void repair_misaligned_task_inputs(Connection& conn);
void repair_old_qishui_links(Connection& conn);
void repair_qishui_collects(Connection& conn);
void repair_music_links_and_albums(Connection& conn);
void repair_douyin_note_fields(Connection& conn);
void repair_piracy_statuses(Connection& conn);
void repair_qishui_anchors(Connection& conn);
void repair_qq_reference_lyrics(Connection& conn);
void repair_lyric_columns(Connection& conn);

}  // namespace quorvane::store
