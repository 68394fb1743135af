// Why this process may not use a file of the data directory, in words a sysop
// can act on: who owns the file, who runs the program, and the command that
// mends it.  The database library itself only says "unable to open database
// file" or "readonly database".
#ifndef HOST_FILEACCESS_H
#define HOST_FILEACCESS_H

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace kx {

// "name (uid N)", or "uid N" when the user has no name.
inline std::string username(uid_t uid) {
    passwd pw{}, *got = nullptr;
    char buf[1024];
    std::string n = std::to_string(uid);
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &got) == 0 && got)
        return std::string(got->pw_name) + " (uid " + n + ")";
    return "uid " + n;
}

inline std::string dirof(const std::string &path) {
    size_t sl = path.rfind('/');
    return sl == std::string::npos ? "." : sl == 0 ? "/" : path.substr(0, sl);
}

// The reason this process cannot read and write the SQLite database at path
// (the file, its -wal and -shm, and the directory they are made in); "" when
// nothing in the file system stands in the way, or when path is not there.
inline std::string access_problem(const std::string &path) {
    std::string dir = dirof(path), me = username(geteuid());
    struct stat st;
    if (stat(path.c_str(), &st) < 0 && errno == EACCES)
        return "cannot reach " + path + ": permission denied to " + me +
               " on the way there; run this as the server's user or as root";
    for (const char *suffix : {"", "-wal", "-shm"}) {
        std::string f = path + suffix;
        if (stat(f.c_str(), &st) < 0) continue;
        if (access(f.c_str(), R_OK | W_OK) == 0) continue;
        return f + " belongs to " + username(st.st_uid) + " and cannot be written by " + me +
               ", which runs this; give it to the server's user (chown --reference=" + dir + " " +
               f + ") or run this as that user";
    }
    if (stat(dir.c_str(), &st) == 0 && access(dir.c_str(), W_OK | X_OK) < 0)
        return dir + " belongs to " + username(st.st_uid) + " and " + me +
               ", which runs this, cannot make files in it (the database's -wal and -shm); "
               "run this as the server's user or as root";
    return "";
}

} // namespace kx

#endif
