/*
 * Starts real mosquitto, PostgreSQL, openssl and collector processes in scratch folders on
 * loopback ports, then reads back what reached PostgreSQL. Each of Broker, Postgres and
 * CollectorProcess owns a Process, which forks and execs with output appended to a log, stdin from
 * /dev/null, a signal on parent death, and a switch to "nobody" when running as root. Broker
 * writes its configuration on the first Start and reuses its port and files on later starts.
 * Postgres copies a shared initdb template made under a file lock, then creates a role and
 * database. Stored and WaitForRecords read seqs back through libpq, and TestPublisher sends MQTT
 * v5 QoS 1 messages with a capped number unacknowledged.
 */
#include "fleetharness.h"

#include "fleetmessage.h"

#include <libpq-fe.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef LUMETRA_COLLECTOR
#define LUMETRA_COLLECTOR "lumetra-collector"
#endif

namespace fs = std::filesystem;

namespace fleettest {

namespace {

// drop false means the child keeps the current user; uid and gid are only used when drop is true.
struct ServiceUser {
    bool drop = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

// "nobody" when root: PostgreSQL will not run as root.
const ServiceUser& Service()
{
    // Worked out once on first use: no switch when not root, and also none when root but no
    // "nobody" account exists.
    static ServiceUser user = [] {
        ServiceUser u;
        if (::geteuid() != 0)
            return u;
        if (passwd* pw = ::getpwnam("nobody")) {
            u.drop = true;
            u.uid = pw->pw_uid;
            u.gid = pw->pw_gid;
        }
        return u;
    }();
    return user;
}

void GiveToService(const fs::path& path)
{
    // A failed chown is ignored on purpose, since the server's own log then reports what it could
    // not open.
    if (Service().drop && ::chown(path.c_str(), Service().uid, Service().gid) != 0) {
        // The server will say what it cannot read.
    }
}

// Each draw keeps only its low 8 bits and writes them as two hex digits, so 0xa7 becomes "a7" and
// RandomHex(16) gives 32 characters.
std::string RandomHex(std::size_t bytes)
{
    std::random_device rd;
    std::string out;
    static const char* digits = "0123456789abcdef";
    for (std::size_t i = 0; i < bytes; ++i) {
        unsigned v = rd() & 0xffu;
        out += digits[v >> 4];
        out += digits[v & 15];
    }
    return out;
}

bool Executable(const fs::path& p) { return ::access(p.c_str(), X_OK) == 0; }

// Keeps only the last n characters, so a 5000-character log yields its final 2000, enough for an
// error message.
std::string Tail(const std::string& text, std::size_t n = 2000)
{
    return text.size() <= n ? text : text.substr(text.size() - n);
}

// True once something accepts TCP connections on the loopback port; Broker::Start polls this to
// know mosquitto is listening.
bool PortAccepts(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

} // namespace

// Binding to port 0 lets the kernel pick an unused port, which getsockname reads back before the
// socket is closed; 0 means bind or getsockname failed.
int FreePort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return 0;
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

std::string FindProgram(const std::string& name)
{
    // PostgreSQL tools sit under /usr/lib/postgresql/<version>/bin; the list is sorted by the
    // numeric version folder, so with 14 and 16 installed the 16 binary is returned.
    if (name == "initdb" || name == "postgres") {
        std::vector<fs::path> found;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec))
            if (Executable(entry.path() / "bin" / name))
                found.push_back(entry.path() / "bin" / name);
        std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
            return std::atoi(a.parent_path().parent_path().filename().c_str()) <
                   std::atoi(b.parent_path().parent_path().filename().c_str());
        });
        if (!found.empty())
            return found.back();
    }
    // Fixed system folders come first, then each PATH entry in order; an empty string means the
    // program was found nowhere.
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin", "/sbin", "/bin"})
        if (Executable(fs::path(dir) / name))
            return (fs::path(dir) / name).string();
    if (const char* path = std::getenv("PATH")) {
        std::stringstream dirs(path);
        std::string dir;
        while (std::getline(dirs, dir, ':'))
            if (!dir.empty() && Executable(fs::path(dir) / name))
                return (fs::path(dir) / name).string();
    }
    return "";
}

std::string MissingServers()
{
    std::string missing;
    // Joins the missing names with ", ", e.g. "openssl, initdb"; an empty result means every
    // server program was found.
    for (const char* program : {"mosquitto", "mosquitto_passwd", "openssl", "initdb", "postgres"})
        if (FindProgram(program).empty())
            missing += std::string(missing.empty() ? "" : ", ") + program;
    if (missing.empty())
        return "";
    return "not installed: " + missing + " (scripts/setup.sh installs mosquitto, postgresql and openssl)";
}

void WriteFile(const fs::path& path, const std::string& text, unsigned mode)
{
    {
        // The stream closes at the end of this inner scope so the text is flushed before chmod
        // sets the mode.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    ::chmod(path.c_str(), mode);
}

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// ---- processes -------------------------------------------------------------

Process::~Process()
{
    // Kills and reaps a child still running, so no server or zombie outlives its owner.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

bool Process::Start(const std::vector<std::string>& argv, const fs::path& log, bool serviceUser, int deathSignal)
{
    // The arguments are copied so the char pointers handed to execv stay valid for the whole fork
    // and exec.
    std::vector<std::string> args = argv;
    std::vector<char*> cargs;
    for (auto& a : args)
        cargs.push_back(a.data());
    cargs.push_back(nullptr);
    // Opened for append, so a restarted server adds to the same log rather than replacing it.
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || in < 0)
        return false;
    const ServiceUser user = serviceUser ? Service() : ServiceUser{};
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        // Supplementary groups and the group are changed before the user, because after setuid the
        // child could no longer change them; exit code 126 marks this failure.
        if (user.drop && (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0))
            ::_exit(126);
        // After the change of user, which clears it.
        ::prctl(PR_SET_PDEATHSIG, deathSignal);
        // If the parent died before prctl took effect no death signal would come, so the child
        // exits with 125 instead of running unattended; 127 means execv itself failed.
        if (::getppid() != parent)
            ::_exit(125);
        ::execv(cargs[0], cargs.data());
        ::_exit(127);
    }
    ::close(out);
    ::close(in);
    // fork failed; both descriptors were already closed above.
    if (pid < 0)
        return false;
    pid_ = pid;
    // status_ stays -1 until Running reaps the child.
    status_ = -1;
    return true;
}

bool Process::Running()
{
    // Reaps without blocking; the status becomes the exit code, or 128 plus the signal, so SIGKILL
    // (9) gives 137. pid_ is then -1 and later calls return false.
    if (pid_ <= 0)
        return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
        return false;
    }
    return true;
}

void Process::Signal(int signal)
{
    if (pid_ > 0)
        ::kill(pid_, signal);
}

int Process::Wait(Millis limit)
{
    // Polls every 10 ms and returns -1 if the child is still running at the limit, otherwise the
    // status Running recorded.
    auto end = std::chrono::steady_clock::now() + limit;
    while (Running()) {
        if (std::chrono::steady_clock::now() >= end)
            return -1;
        std::this_thread::sleep_for(Millis(10));
    }
    return status_;
}

void Process::Stop(Millis limit)
{
    if (pid_ <= 0)
        return;
    // SIGTERM first, then SIGKILL and a further 10 s wait only if the child did not exit within
    // the limit.
    Signal(SIGTERM);
    if (Wait(limit) == -1 && pid_ > 0) {
        Signal(SIGKILL);
        Wait(Millis(10000));
    }
}

int RunProgram(const std::vector<std::string>& argv, const fs::path& log, bool serviceUser)
{
    // Returns -1 when the program cannot start or is still running after 120 s, otherwise its exit
    // status.
    Process p;
    if (!p.Start(argv, log, serviceUser))
        return -1;
    return p.Wait(Millis(120000));
}

ScratchDir::ScratchDir()
{
    std::string pattern = (fs::temp_directory_path() / "lw-fleet-XXXXXX").string();
    // mkdtemp replaces the XXXXXX with a unique suffix and creates the folder; without it no test
    // can run, hence abort.
    if (::mkdtemp(pattern.data()) == nullptr)
        std::abort();
    path_ = pattern;
    // The servers run as the service user and must reach their folders.
    ::chmod(path_.c_str(), 0755);
}

ScratchDir::~ScratchDir()
{
    std::error_code ec;
    // Errors are swallowed so a destructor never throws.
    fs::remove_all(path_, ec);
}

// ---- certificates ----------------------------------------------------------

bool Certificates::Make(const fs::path& dir, const std::string& name, std::string& error)
{
    // Three openssl runs in order, all logging to one file: a self-signed CA, a server key with a
    // signing request, then the request signed by that CA.
    std::string openssl = FindProgram("openssl");
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
    fs::path log = dir / "openssl.log";
    caFile = dir / "ca.crt";
    serverCert = dir / "server.crt";
    serverKey = dir / "server.key";
    WriteFile(dir / "server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    std::vector<std::vector<std::string>> steps = {
        {openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
         "-subj", "/CN=" + name + " test CA", "-keyout", (dir / "ca.key").string(), "-out", caFile.string()},
        {openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=localhost",
         "-keyout", serverKey.string(), "-out", (dir / "server.csr").string()},
        {openssl, "x509", "-req", "-in", (dir / "server.csr").string(), "-CA", caFile.string(), "-CAkey",
         (dir / "ca.key").string(), "-CAcreateserial", "-days", "2", "-out", serverCert.string(), "-extfile",
         (dir / "server.ext").string()},
    };
    for (const auto& step : steps) {
        // Each step needs the files of the one before, so the first failure stops the run and
        // reports the end of the log.
        if (RunProgram(step, log) != 0) {
            error = "openssl failed: " + Tail(ReadFile(log));
            return false;
        }
    }
    // The broker runs as the service user; a throw-away key may be read.
    ::chmod(serverKey.c_str(), 0644);
    return true;
}

// ---- broker ----------------------------------------------------------------

Broker::Broker(const fs::path& dir, Options options) : dir_(dir), options_(std::move(options))
{
    // 0755 lets the broker, which may run as the service user, enter its folder.
    fs::create_directories(dir_);
    ::chmod(dir_.c_str(), 0755);
}

Broker::~Broker() { Kill(); }

bool Broker::Start(std::string& error)
{
    // Configuration and port are fixed on the first Start only, so a Stop followed by Start brings
    // the broker back at the same address, with the same persistence folder.
    if (!configured_) {
        port_ = FreePort();
        std::string conf = "listener " + std::to_string(port_) + " 127.0.0.1\n";
        if (options_.tls) {
            if (!certs_.Make(dir_ / "certs", "broker", error))
                return false;
            conf += "cafile " + certs_.caFile.string() + "\ncertfile " + certs_.serverCert.string() + "\nkeyfile " +
                    certs_.serverKey.string() + "\nrequire_certificate false\n";
        }
        if (options_.users.empty()) {
            conf += "allow_anonymous true\n";
        } else {
            fs::path passwd = dir_ / "passwd";
            bool first = true;
            for (const auto& [user, password] : options_.users) {
                std::vector<std::string> argv = {FindProgram("mosquitto_passwd")};
                // Only the first mosquitto_passwd run gets -c, which creates the file; later runs
                // add users to it, and -b takes each password from the command line.
                if (first)
                    argv.push_back("-c");
                argv.insert(argv.end(), {"-b", passwd.string(), user, password});
                if (RunProgram(argv, dir_ / "passwd.log") != 0) {
                    error = "mosquitto_passwd failed: " + ReadFile(dir_ / "passwd.log");
                    return false;
                }
                first = false;
            }
            ::chmod(passwd.c_str(), 0644);
            // The collector's user may read everything under the prefix, while "%u" limits every
            // other login to writing under prefix/<its own user name>/#, so ST-01 cannot publish
            // as ST-02.
            WriteFile(dir_ / "acl",
                      "user " + options_.collectorUser + "\ntopic read " + options_.prefix + "/#\n\n" +
                          "pattern write " + options_.prefix + "/%u/#\n");
            conf += "allow_anonymous false\npassword_file " + passwd.string() + "\nacl_file " + (dir_ / "acl").string() +
                    "\n";
        }
        fs::create_directories(dir_ / "persist");
        // The broker writes its persistence here, possibly as the service user, so it must own the
        // folder.
        GiveToService(dir_ / "persist");
        conf += "persistence true\npersistence_location " + (dir_ / "persist").string() +
                "/\n"
                // A collector that is away keeps every record queued.
                "max_queued_messages 1000000\n"
                "log_dest stderr\nlog_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
                "connection_messages true\n";
        WriteFile(dir_ / "mosquitto.conf", conf);
        configured_ = true;
    }
    // Runs as the service user, with SIGTERM as the death signal so the broker stops if the test
    // process dies.
    if (!process_.Start({FindProgram("mosquitto"), "-c", (dir_ / "mosquitto.conf").string()}, dir_ / "mosquitto.log",
                        true, SIGTERM)) {
        error = "cannot start mosquitto";
        return false;
    }
    auto end = std::chrono::steady_clock::now() + Millis(15000);
    // Up to 15 s for the port to accept connections; gives up early if mosquitto has already
    // exited.
    while (!PortAccepts(port_)) {
        if (!process_.Running() || std::chrono::steady_clock::now() >= end) {
            error = "mosquitto did not start: " + Tail(Log());
            process_.Stop();
            return false;
        }
        std::this_thread::sleep_for(Millis(20));
    }
    return true;
}

// SIGTERM with 15 s grace lets mosquitto shut down normally and keep its persisted queue for the
// next Start.
void Broker::Stop() { process_.Stop(Millis(15000)); }

void Broker::Kill()
{
    process_.Signal(SIGKILL);
    process_.Wait(Millis(10000));
}

// ---- PostgreSQL ------------------------------------------------------------

Postgres::Postgres(const fs::path& dir) : dir_(dir)
{
    fs::create_directories(dir_);
    ::chmod(dir_.c_str(), 0755);
}

Postgres::~Postgres()
{
    if (process_.Running()) {
        // SIGQUIT is PostgreSQL's immediate shutdown.
        process_.Signal(SIGQUIT);
        process_.Wait(Millis(10000));
    }
}

std::string Postgres::Conninfo() const
{
    // Superuser login into the collector's database.
    return "host=127.0.0.1 port=" + std::to_string(port_) + " user=postgres password=" + superPassword_ +
           " dbname=" + Database() + " connect_timeout=5 sslmode=disable";
}

namespace {

// One initdb per build tree, under a lock, copied for each test: a fresh
// cluster costs a copy instead of an initdb.
bool Template(fs::path& data, std::string& superPassword, std::string& error)
{
    // Under the temporary folder, which the service user can reach wherever
    // the build tree is; one per user and PostgreSQL version.
    fs::path root = fs::temp_directory_path() /
                    ("lw-fleet-pg-template-" + std::to_string(::geteuid()) + "-" +
                     std::to_string(std::hash<std::string>{}(FindProgram("initdb")) % 1000000));
    fs::create_directories(root.parent_path());
    // An exclusive flock on a file beside the template serialises test processes; the Unlock guard
    // closes the descriptor, which releases the lock on every return path.
    int lock = ::open((root.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        error = "cannot lock the cluster template";
        return false;
    }
    struct Unlock {
        int fd;
        ~Unlock() { ::close(fd); }
    } unlock{lock};
    data = root / "data";
    // "ready" is written only after initdb succeeds, so a half-built template from an interrupted
    // run is removed and rebuilt.
    if (fs::exists(root / "ready")) {
        superPassword = ReadFile(root / "super.pass");
        return true;
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(root);
    ::chmod(root.c_str(), 0755);
    superPassword = RandomHex(16);
    WriteFile(root / "super.pass", superPassword, 0600);
    // initdb runs as the service user and reads this once.
    WriteFile(root / "pwfile", superPassword + "\n", 0644);
    fs::create_directories(data);
    ::chmod(data.c_str(), 0700);
    GiveToService(data);
    // scram-sha-256 makes every TCP login need a password; -N skips syncing to disk, and the
    // password file is deleted right after.
    int rc = RunProgram({FindProgram("initdb"), "-D", data.string(), "-U", "postgres", "--pwfile",
                         (root / "pwfile").string(), "-A", "scram-sha-256", "-E", "UTF8", "--locale=C", "-N"},
                        root / "initdb.log", true);
    fs::remove(root / "pwfile", ec);
    if (rc != 0) {
        error = "initdb failed: " + Tail(ReadFile(root / "initdb.log"));
        return false;
    }
    WriteFile(root / "ready", "");
    return true;
}

} // namespace

bool Postgres::Start(std::string& error)
{
    fs::path templateData;
    if (!Template(templateData, superPassword_, error))
        return false;
    // cp -a keeps owners and modes, so the copy remains a valid 0700 data folder of the service
    // user.
    if (RunProgram({FindProgram("cp"), "-a", templateData.string(), (dir_ / "data").string()}, dir_ / "copy.log") !=
        0) {
        error = "cannot copy the cluster template: " + ReadFile(dir_ / "copy.log");
        return false;
    }
    // A fresh port for each cluster; Restart later reuses it.
    port_ = FreePort();
    if (!Launch(error))
        return false;
    // The collector's password is random and stored only in PasswordFile, which Stored and the
    // collector arguments read.
    std::string password = RandomHex(12);
    WriteFile(PasswordFile(), password + "\n", 0600);
    std::string saved = Database();
    // The administrator's database until the collector's exists.
    std::string conninfo = "host=127.0.0.1 port=" + std::to_string(port_) + " user=postgres password=" +
                           superPassword_ + " dbname=postgres connect_timeout=5 sslmode=disable";
    PGconn* c = PQconnectdb(conninfo.c_str());
    bool ok = PQstatus(c) == CONNECTION_OK;
    // The role must exist before the database that it owns; the loop stops at the first failure
    // and keeps that statement's error.
    for (const std::string& sql :
         {"CREATE ROLE " + User() + " LOGIN PASSWORD '" + password + "'",
          "CREATE DATABASE " + Database() + " OWNER " + User() + " ENCODING 'UTF8' TEMPLATE template0"}) {
        if (!ok)
            break;
        PGresult* r = PQexec(c, sql.c_str());
        ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        if (!ok)
            error = "cannot prepare the database: " + std::string(PQresultErrorMessage(r));
        PQclear(r);
    }
    // A failed connection overrides any statement error with the connection's own message.
    if (PQstatus(c) != CONNECTION_OK)
        error = "cannot reach the new cluster: " + std::string(PQerrorMessage(c));
    PQfinish(c);
    return ok;
}

bool Postgres::Launch(std::string& error)
{
    // TCP only (no Unix socket), and durability settings switched off, which suits throwaway
    // clusters.
    std::vector<std::string> argv = {FindProgram("postgres"), "-D", (dir_ / "data").string(),
                                     "-p", std::to_string(port_), "-c", "listen_addresses=127.0.0.1",
                                     "-c", "unix_socket_directories=", "-c", "fsync=off",
                                     "-c", "full_page_writes=off", "-c", "shared_buffers=16MB",
                                     "-c", "max_connections=40"};
    if (!process_.Start(argv, dir_ / "postgres.log", true, SIGQUIT)) {
        error = "cannot start postgres";
        return false;
    }
    std::string ping = "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=postgres connect_timeout=2";
    auto end = std::chrono::steady_clock::now() + Millis(30000);
    // PQping needs no password because it reports whether the server accepts connections, not
    // whether a login succeeds; the wait ends early if postgres exits.
    while (PQping(ping.c_str()) != PQPING_OK) {
        if (!process_.Running() || std::chrono::steady_clock::now() >= end) {
            error = "postgres did not start: " + Tail(Log());
            return false;
        }
        std::this_thread::sleep_for(Millis(50));
    }
    return true;
}

void Postgres::Stop()
{
    // SIGINT is PostgreSQL's fast shutdown; SIGKILL only follows a 30 s timeout.
    process_.Signal(SIGINT);
    if (process_.Wait(Millis(30000)) == -1) {
        process_.Signal(SIGKILL);
        process_.Wait(Millis(10000));
    }
}

bool Postgres::Restart(std::string& error) { return Launch(error); }

// Returns the first column of the first row as text, or "" for no rows, NULL, or any failure;
// error is set only when a pointer is given.
std::string Postgres::Scalar(const std::string& sql, std::string* error)
{
    PGconn* c = PQconnectdb(Conninfo().c_str());
    std::string value;
    if (PQstatus(c) != CONNECTION_OK) {
        if (error)
            *error = PQerrorMessage(c);
        PQfinish(c);
        return value;
    }
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 && !PQgetisnull(r, 0, 0))
        value = PQgetvalue(r, 0, 0);
    else if (PQresultStatus(r) != PGRES_TUPLES_OK && error)
        *error = PQresultErrorMessage(r);
    PQclear(r);
    PQfinish(c);
    return value;
}

bool Postgres::Exec(const std::string& sql, std::string* error)
{
    PGconn* c = PQconnectdb(Conninfo().c_str());
    bool ok = PQstatus(c) == CONNECTION_OK;
    if (ok) {
        PGresult* r = PQexec(c, sql.c_str());
        // Statements that return rows count as success too.
        ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
        if (!ok && error)
            *error = PQresultErrorMessage(r);
        PQclear(r);
    } else if (error) {
        *error = PQerrorMessage(c);
    }
    PQfinish(c);
    return ok;
}

// Logs in as the collector's role, using the first line of its password file. rows counts every
// row while seqs is a set, so rows larger than seqs.size() reveals a stored duplicate; a failed
// connection returns empty results.
StoredRecords Stored(Postgres& pg, const std::string& station)
{
    StoredRecords out;
    std::string info = "host=127.0.0.1 port=" + std::to_string(pg.Port()) + " user=" + pg.User() + " password=" +
                       [&] {
                           std::string p = ReadFile(pg.PasswordFile());
                           return p.substr(0, p.find('\n'));
                       }() +
                       " dbname=" + pg.Database() + " connect_timeout=5 sslmode=disable";
    PGconn* c = PQconnectdb(info.c_str());
    if (PQstatus(c) == CONNECTION_OK) {
        const char* params[] = {station.c_str()};
        PGresult* r = PQexecParams(c, "SELECT seq FROM fleet_record WHERE station = $1", 1, nullptr, params, nullptr,
                                   nullptr, 0);
        if (PQresultStatus(r) == PGRES_TUPLES_OK) {
            out.rows = PQntuples(r);
            for (int i = 0; i < PQntuples(r); ++i)
                out.seqs.insert(std::strtoll(PQgetvalue(r, i, 0), nullptr, 10));
        }
        PQclear(r);
    }
    PQfinish(c);
    return out;
}

StoredRecords WaitForRecords(Postgres& pg, const std::string& station, long long count, Millis limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    StoredRecords got = Stored(pg, station);
    // Polls every 100 ms until at least count rows or the limit; callers must check rows
    // themselves, as it may return fewer.
    while (got.rows < count && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(Millis(100));
        got = Stored(pg, station);
    }
    return got;
}

std::set<std::int64_t> Range(std::int64_t from, std::int64_t to)
{
    std::set<std::int64_t> out;
    // Inclusive at both ends: Range(1, 3) is {1, 2, 3}, and from above to gives an empty set.
    for (auto i = from; i <= to; ++i)
        out.insert(i);
    return out;
}

// ---- the collector ---------------------------------------------------------

CollectorProcess::CollectorProcess(fs::path log, std::vector<std::string> args)
    : log_(std::move(log)), args_(std::move(args))
{
}

CollectorProcess::~CollectorProcess() { process_.Stop(Millis(10000)); }

bool CollectorProcess::Start()
{
    std::vector<std::string> argv = {LUMETRA_COLLECTOR};
    argv.insert(argv.end(), args_.begin(), args_.end());
    // Not run as the service user; SIGKILL on parent death.
    return process_.Start(argv, log_, false, SIGKILL);
}

bool CollectorProcess::WaitForLog(const std::string& text, Millis limit, std::size_t from)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
        std::string log = Log();
        // Only text at or after offset from is searched, so a caller can skip lines logged before
        // a given point.
        if (log.size() > from && log.find(text, from) != std::string::npos)
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(Millis(25));
    }
}

void CollectorProcess::Kill9()
{
    process_.Signal(SIGKILL);
    process_.Wait(Millis(10000));
}

int CollectorProcess::Stop()
{
    process_.Signal(SIGTERM);
    int status = process_.Wait(Millis(15000));
    // Returns the exit status, or -1 when SIGTERM was not enough and the collector had to be
    // killed.
    if (status == -1)
        Kill9();
    return status;
}

std::vector<std::string> CollectorArgs(const Broker& broker, const Postgres& pg, const std::string& clientId)
{
    return {"--broker-host",   "127.0.0.1",
            "--broker-port",   std::to_string(broker.Port()),
            "--broker-client-id", clientId,
            "--database-host", "127.0.0.1",
            "--database-port", std::to_string(pg.Port()),
            "--database-name", pg.Database(),
            "--database-user", pg.User(),
            "--database-password-file", pg.PasswordFile().string(),
            "--database-sslmode", "disable",
            "--collector-batch-ms", "20"};
}

// ---- records and the publisher ----------------------------------------------

std::string EmissionEvent(const std::string& station, std::int64_t seq)
{
    // wave cycles through 0..31 and revision is wave + 1, so seq 33 gives wave 1, revision 2.
    int wave = static_cast<int>(seq % 32);
    return "{\"time\":\"2026-12-01T14:03:07\",\"kind\":\"emission\",\"station\":\"" + station +
           "\",\"user\":\"操作员\",\"wave\":" + std::to_string(wave) + ",\"revision\":" + std::to_string(wave + 1) +
           ",\"outcome\":\"sampled\",\"peak_w\":148.5,\"duration_ms\":1300,\"sampled\":true}";
}

std::string EmissionMessage(const std::string& station, std::int64_t seq)
{
    std::string message, error;
    // 2026-12-01T13:03:07Z plus a second per record.
    std::int64_t ms = 1796130187000LL + seq * 1000;
    // An empty string means BuildMessage refused the message.
    if (fleet::BuildMessage(station, seq, ms, EmissionEvent(station, seq), message, error) != fleet::kMessageOk)
        return "";
    return message;
}

TestPublisher::TestPublisher(std::string host, int port, Options options)
    : host_(std::move(host)), port_(port), options_(std::move(options))
{
    mosquitto_lib_init();
    // Clean session true; this object is passed as the callback data so the static callbacks can
    // reach it.
    mosq_ = mosquitto_new(options_.clientId.c_str(), true, this);
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_v5_callback_set(mosq_, &TestPublisher::OnConnect);
    mosquitto_publish_v5_callback_set(mosq_, &TestPublisher::OnPublish);
    // Reconnects after 1 to 2 s without exponential backoff; a password is sent only when one is
    // set, and TLS only when a CA file is given.
    mosquitto_reconnect_delay_set(mosq_, 1, 2, false);
    if (!options_.user.empty())
        mosquitto_username_pw_set(mosq_, options_.user.c_str(),
                                  options_.password.empty() ? nullptr : options_.password.c_str());
    if (!options_.caFile.empty())
        mosquitto_tls_set(mosq_, options_.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
}

TestPublisher::~TestPublisher()
{
    // Disconnect first, then stop the loop thread by force, then free the client.
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, true);
    mosquitto_destroy(mosq_);
}

bool TestPublisher::Connect(Millis limit, std::string& error)
{
    // The network loop runs on its own thread, and OnConnect sets connectResult_; -1 means no
    // CONNACK has come yet.
    mosquitto_connect_async(mosq_, host_.c_str(), port_, 30);
    mosquitto_loop_start(mosq_);
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return connectResult_ != -1; })) {
        error = "no answer from the broker";
        return false;
    }
    if (connectResult_ != 0) {
        error = mosquitto_reason_string(connectResult_);
        return false;
    }
    return true;
}

bool TestPublisher::Publish(const std::string& topic, const std::string& payload, Millis limit)
{
    {
        std::unique_lock lock(mutex_);
        // Flow control: blocks while window messages are unacknowledged, e.g. with a window of 100
        // and 100 outstanding the next call waits for an OnPublish or the limit.
        if (!changed_.wait_for(lock, limit, [&] { return published_ - acknowledged_ < options_.window; }))
            return false;
        ++published_;
    }
    // QoS 1, not retained; the counter was already raised, so the acknowledgement is expected.
    return mosquitto_publish_v5(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                                false, nullptr) == MOSQ_ERR_SUCCESS;
}

bool TestPublisher::PublishRecords(const std::string& station, std::int64_t from, std::int64_t to,
                                   const std::string& prefix)
{
    // From and to are inclusive; the first failed publish stops the run.
    for (auto seq = from; seq <= to; ++seq)
        if (!Publish(fleet::TopicFor(prefix, station, "emission"), EmissionMessage(station, seq)))
            return false;
    return true;
}

bool TestPublisher::WaitAcknowledged(Millis limit)
{
    std::unique_lock lock(mutex_);
    // True once every publish counted so far has been acknowledged.
    return changed_.wait_for(lock, limit, [&] { return acknowledged_ >= published_; });
}

std::vector<int> TestPublisher::Refusals()
{
    std::lock_guard lock(mutex_);
    return refusals_;
}

void TestPublisher::OnConnect(mosquitto*, void* self, int rc, int, const mqtt5__property*)
{
    // Runs on the mosquitto loop thread, so the result is stored under the mutex before waiters
    // are woken.
    auto* p = static_cast<TestPublisher*>(self);
    std::lock_guard lock(p->mutex_);
    p->connectResult_ = rc;
    p->changed_.notify_all();
}

void TestPublisher::OnPublish(mosquitto*, void* self, int, int reason, const mqtt5__property*)
{
    auto* p = static_cast<TestPublisher*>(self);
    std::lock_guard lock(p->mutex_);
    // Every acknowledgement frees a slot in the window, refused or not; MQTT v5 reason codes 0x80
    // and above are failures and are also kept in refusals_.
    ++p->acknowledged_;
    if (reason >= 0x80)
        p->refusals_.push_back(reason);
    p->changed_.notify_all();
}

} // namespace fleettest
