// The front door of kxserver: bans and automatic blocks (held in memory,
// stored in the database by a thread of their own), penalties per address,
// and the bound on callers not yet logged on, all decided at accept.
#ifndef HOST_FRONT_H
#define HOST_FRONT_H

#include <cstdint>
#include <string>
#include <vector>

#include "host/server/bans.h"

namespace kx {
namespace front {

// At start, after the settings: loads the stored bans from the database at
// path and starts the thread that stores changes.  False with err.
bool start(const std::string &dbpath, std::string &err);
// Stores what is still queued (bounded wait) and ends the thread.
void stop();
// Once a second: expired bans go, changes that could not be stored are tried again.
void tick();

// Why penalties are added.
enum class Pen { failed, nologon, refused };
// Adds the penalty of kind to the address (dotted); an address whose
// penalties pass penalty_min is blocked for them.  Exempt addresses get none.
void penalize(const std::string &peer, Pen kind);
// Blocks the address (dotted) for secs seconds; cause says why.
void autoblock(const std::string &peer, int secs, const std::string &cause);
// Seconds for which calls from the address are still refused (a ban until
// lifted counts as a day), 0 when none.
int blockedfor(const std::string &peer);
// True when sign-up from the address is barred (a ban of either scope).
bool signup_barred(const std::string &peer);
// True when the address is on the exempt list.
bool exempt(uint32_t ip);

// The sysop's bans.  "" when done, else why not.
std::string ban(const Ban &b);
// found: whether a ban (or block) of that network and scope was there.
std::string unban(const Net &n, BanScope scope, bool &found);
// Every ban and block in force, oldest first.
std::vector<Ban> list();

// Sign-up held for approval: the account waits until approve.
void hold(const std::string &userid);
bool held(const std::string &userid);
// False when the account was not waiting.
bool approve(const std::string &userid);
// A user logged on from the address (dotted): kept for lock --signup.
void seen(const std::string &userid, const std::string &peer);

// Refusals at accept by the gate, for the sysop's figures.
uint64_t banned_count();

} // namespace front
} // namespace kx

#endif
