// SIGINT and SIGTERM as a request to stop, for a tool that removes what it made before it
// ends (Ctrl-C, or a service manager ending it).
//
// After CancelOnStopSignals(token), SIGINT and SIGTERM no longer end the process: the first
// one cancels `token` and is remembered. The work polls the token, undoes what it must,
// says so, and then ends the process with EndByCaughtStopSignal, by that very signal, as
// the shell that started it expects of a program stopped so (a script running it stops
// as well). Later signals only cancel the token again.
//
// Call CancelOnStopSignals once, from the main thread, with a token that lives until the
// process ends; the handler only stores to lock-free atomics.
#pragma once

#include "base/CancellationToken.h"

namespace Vell::Platform {

void CancelOnStopSignals(CancellationToken& token);
// The signal that cancelled the token (SIGINT or SIGTERM), 0 while none has come.
int CaughtStopSignal();
// Ends the process by the caught signal's default action; returns only when none came.
void EndByCaughtStopSignal();

}  // namespace Vell::Platform
