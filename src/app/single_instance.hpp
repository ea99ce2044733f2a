#pragma once
// Which process is the one instance, decided before the desktop shell is loaded. The shell's
// application later registers the same name on the same session-bus connection, which then tells
// it that it already owns the name: it goes on as the first instance exactly as if it had claimed
// the name itself. A later start that finds the name taken hands its command line over through
// the shell as before, once the first instance's application answers on the bus.

#include <string>

namespace mirrowdale::app {

enum class InstanceClaim {
    // This process now owns the application's name on the session bus.
    First,
    // Another process owns it; its application is ready for the hand-over (or has gone).
    Taken,
    // No session bus or no answer: the shell's own registration decides, as without this step.
    Undecided,
};

// Asks the session bus for `application_id` the way the shell's application asks for it (no
// queueing, no replacement). Keeps the bus connection open for the life of the process, so a
// name it got stays this process's.
InstanceClaim claim_single_instance(const std::string& application_id);

}  // namespace mirrowdale::app
