// Base of the core encoder's channel coders: only a virtual destructor, so a channel is deleted
// through its base. `access` is an empty private base of the LFE channel.
#pragma once

class CCh {
  public:
    CCh() = default;
    virtual ~CCh() = default;
    CCh(const CCh&) = delete;
    CCh& operator=(const CCh&) = delete;
};

class access {};
