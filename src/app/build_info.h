// The build's identity, baked in when the binary is built (see
// cmake/build_info.cmake): what --version prints and what a bug report names.
#pragma once

// The project version of CMakeLists.txt ("1.0.0").
const char* build_project_version();
// Abbreviated git commit of the sources, "-dirty" when they had uncommitted
// changes, "unknown" when built outside a git checkout.
const char* build_git_revision();
