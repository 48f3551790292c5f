// Start-up checks of repr reuse, run once when the module is imported.
//
// Needs the interpreter lock. False with an exception set fails the import.
#pragma once

namespace vexa {

bool run_repr_reuse_startup_checks();

}  // namespace vexa
