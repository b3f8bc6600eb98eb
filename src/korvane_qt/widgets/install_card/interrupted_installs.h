#pragma once
// Which components an install was abandoned for when the window closed mid-way. A killed
// `uv sync` or an interrupted interpreter install can leave files that look complete to a
// status check; the record makes the next start show those components as not installed until
// an install of them succeeds.
//
// One key per line in ".install/interrupted_installs" under the work directory (the keys
// are the cards' untranslated titles). Reads and writes are small and whole; calls from the
// GUI thread (mark, clear) and the cards' checker threads (is_marked) are serialised by one
// mutex. Failures to read or write are logged and otherwise ignored: the record is a hint.

#include <filesystem>
#include <string>

namespace korvane_qt::interrupted_installs {

std::filesystem::path record_path();
void mark(const std::string& key);
void clear(const std::string& key);
bool is_marked(const std::string& key);

}  // namespace korvane_qt::interrupted_installs
