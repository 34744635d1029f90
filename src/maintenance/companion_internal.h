// Pieces of the companion deployment shared between its files.
#pragma once

#include <string>

// Downloads an https URL (or an http one when `cloud_hash` is given) into a
// temporary file beside `target`, checks its MD5 against `cloud_hash` and
// only then renames it over the target with `mode`. 0; -1 with the temporary
// file removed and the target untouched.
int companion_fetch(const std::string& url, const std::string& target, const std::string& cloud_hash, unsigned mode);

// Extracts the support archive into the companion directory after checking
// that every entry stays inside it; remembers what was extracted so a failed
// extraction is tried again at the next start. 0 or -1 (logged).
int companion_extract(const std::string& archive, const std::string& archive_hash);
// True when the archive with this hash was extracted completely before.
bool companion_extracted(const std::string& archive_hash);

// True when the 7z listing (-slt form) names only plain relative paths.
bool companion_listing_safe(const std::string& listing, std::string& bad_entry);
