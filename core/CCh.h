// Base of the core encoder's channel coders: only a virtual destructor, so a channel is deleted
// through its base. `access` is an empty private base of the LFE channel.
#ifndef KTL_CORE_CCH_H
#define KTL_CORE_CCH_H

class CCh {
public:
    CCh() = default;
    virtual ~CCh() = default;
    CCh(const CCh&) = delete;
    CCh& operator=(const CCh&) = delete;
};

class access {};

#endif
