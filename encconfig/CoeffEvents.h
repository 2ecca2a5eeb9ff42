// The dynamic-metadata (coeff file) event list.
#pragma once

// One transition of the coeff file's event list.
class event {
public:
    event() = default;
};

// The event list a Config_type holds as a member; filled by the coeff-file scanner.
class functions {
public:
    functions() = default;
    ~functions() = default;
};
