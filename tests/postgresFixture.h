// A PostgreSQL server of the test's own: initdb and pg_ctl in a temporary
// directory, listening only on a Unix socket there, run as "nobody" when
// the test runs as root (the server refuses root). Stopped and removed
// with the object.
#ifndef VORLAN_TESTS_POSTGRESFIXTURE_H
#define VORLAN_TESTS_POSTGRESFIXTURE_H

#include <fcntl.h>
#include <glob.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testUtil.h"

namespace vorlan::test {

class PostgresServer {
 public:
  // Where initdb and pg_ctl are: pg_config's bindir, else the newest
  // /usr/lib/postgresql/*/bin; "" when PostgreSQL is not installed.
  static std::string binDir() {
    std::string dir;
    if (FILE* p = popen("pg_config --bindir 2>/dev/null", "r")) {
      char line[4096];
      if (fgets(line, sizeof line, p)) dir = line;
      pclose(p);
      while (!dir.empty() && (dir.back() == '\n' || dir.back() == ' '))
        dir.pop_back();
    }
    auto usable = [](const std::string& d) {
      return !d.empty() && access((d + "/initdb").c_str(), X_OK) == 0 &&
             access((d + "/pg_ctl").c_str(), X_OK) == 0;
    };
    if (usable(dir)) return dir;
    glob_t found{};
    std::string best;
    if (glob("/usr/lib/postgresql/*/bin", 0, nullptr, &found) == 0)
      for (size_t i = 0; i < found.gl_pathc; ++i)
        if (usable(found.gl_pathv[i])) best = found.gl_pathv[i];
    globfree(&found);
    return best;
  }

  // Starts the server; ok() tells whether it runs, log() why not. Tests
  // run it without fsync; a benchmark asks for a durable one, configured
  // as a server holding millions of records would be.
  explicit PostgresServer(bool durable = false) {
    bin_ = binDir();
    if (bin_.empty() || !dir_.ok()) return;
    data_ = dir_.file("data");
    std::vector<std::string> asUser;
    if (geteuid() == 0) {
      // The server refuses to run as root: the directory becomes nobody's.
      struct passwd* nobody = getpwnam("nobody");
      if (!nobody || chown(dir_.path().c_str(), nobody->pw_uid,
                           nobody->pw_gid) != 0)
        return;
      asUser = {"setpriv", "--reuid=nobody", "--regid=nogroup",
                "--clear-groups"};
    }
    auto command = [&](std::vector<std::string> args) {
      args.insert(args.begin(), asUser.begin(), asUser.end());
      return args;
    };
    if (run(command({bin_ + "/initdb", "-D", data_, "-U", "postgres",
                     "--auth=trust", "-E", "UTF8", "--no-sync",
                     "--no-instructions"})) != 0)
      return;
    // fsync off for tests: durability is the server's promise, not
    // something a test can see.
    std::string options = "-c listen_addresses='' -c unix_socket_directories='" +
                          dir_.path() + "' -c max_connections=60" +
                          (durable ? " -c shared_buffers=1GB -c max_wal_size=8GB"
                                   : " -c fsync=off");
    started_ = run(command({bin_ + "/pg_ctl", "-D", data_, "-l",
                            dir_.file("server.log"), "-o", options, "-w",
                            "start"})) == 0;
  }

  ~PostgresServer() {
    if (started_) stop();
  }

  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  bool ok() const { return started_; }
  bool installed() const { return !bin_.empty(); }
  std::string log() const { return readFile(dir_.file("server.log")); }

  // libpq's URI of `database` on this server, as the user "postgres".
  std::string url(const std::string& database = "postgres") const {
    return "postgresql:///" + database + "?host=" + dir_.path() +
           "&user=postgres";
  }

  // Makes a fresh database; its URL.
  std::string createDatabase() {
    std::string name = "test" + std::to_string(++databases_);
    exec(url(), "CREATE DATABASE " + name);
    return url(name);
  }

  // Runs SQL on the database at `databaseUrl`; "" or the server's error.
  static std::string exec(const std::string& databaseUrl,
                          const std::string& sql) {
    std::unique_ptr<PGconn, decltype(&PQfinish)> c(
        PQconnectdb(databaseUrl.c_str()), &PQfinish);
    if (PQstatus(c.get()) != CONNECTION_OK) return PQerrorMessage(c.get());
    std::unique_ptr<PGresult, decltype(&PQclear)> r(
        PQexec(c.get(), sql.c_str()), &PQclear);
    ExecStatusType s = PQresultStatus(r.get());
    if (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK) return "";
    return PQresultErrorMessage(r.get());
  }

  void stop() {
    std::vector<std::string> args = {bin_ + "/pg_ctl", "-D", data_, "-m",
                                     "immediate", "-w", "stop"};
    if (geteuid() == 0)
      args.insert(args.begin(), {"setpriv", "--reuid=nobody",
                                 "--regid=nogroup", "--clear-groups"});
    run(args);
    started_ = false;
  }

 private:
  // Runs a program, its output into the directory's command log; its exit
  // status.
  int run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::string logPath = dir_.file("commands.log");
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      // Out of the root-owned working directory nobody cannot enter.
      if (chdir("/") != 0) _exit(126);
      execvp(args[0], args.data());
      _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  TempDir dir_;
  std::string bin_, data_;
  bool started_ = false;
  int databases_ = 0;
};

}  // namespace vorlan::test

#endif
