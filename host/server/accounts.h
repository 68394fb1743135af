// The accounts as the host server knows them: the store's records and rules
// (store/store.h), and Accounts, the embedded SQLite store of a single box.
#ifndef HOST_ACCOUNTS_H
#define HOST_ACCOUNTS_H

#include "host/server/store/sqlite.h"
#include "host/server/store/store.h"

namespace kx {

using Accounts = SqliteStore;

} // namespace kx

#endif
