// The file names the program knows itself and its client by.
//
// The launcher's executable lies in its application folder under kExecutableName; a
// self-update keeps the running one under kOldExecutableName as well, which a later start
// deletes once the update has been sealed. The client component is a shared library beside the executable, exporting the
// C function `Run` (see launcher/ComponentHandOver.h); a file without it means the client
// is not installed. Every role and every process that starts one of these reads the names
// from here.
#pragma once

namespace Vell {

inline constexpr char kExecutableName[] = "VellClientServices";
inline constexpr char kOldExecutableName[] = "VellClientServices.old";
inline constexpr char kComponentName[] = "Corvane.so";

}  // namespace Vell
