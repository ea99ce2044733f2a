#pragma once
// Children that can never gain privileges.  While a `NoNewPrivileges` object lives on a thread,
// every child that thread starts through util/subprocess runs with the kernel's no-new-privileges
// flag: neither it nor anything it executes can gain rights through set-user-id programs or file
// capabilities.  For foreign code, such as a downloaded runtime being probed.

namespace mirrowdale::util {

class NoNewPrivileges {
public:
    NoNewPrivileges();
    ~NoNewPrivileges();
    NoNewPrivileges(const NoNewPrivileges&) = delete;
    NoNewPrivileges& operator=(const NoNewPrivileges&) = delete;

    // Whether children started on this thread now get the flag.
    static bool active();

private:
    bool previous_;
};

}  // namespace mirrowdale::util
