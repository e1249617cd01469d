/*
 * Starts real proxy daemons on loopback for the tests. Each start_ function builds a private
 * Server, which holds a temp folder others can read and a free loopback port picked at
 * construction. It writes any config into that folder, launches the daemon and waits up to 20 s
 * for its port. It returns the server as a ProxyServer, so callers see only the port and address.
 * processes_ is declared after dir_, so the daemons are killed before their folder is removed.
 */
#include "support/proxy_servers.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "kestrilo/test_support/files.hpp"
#include "kestrilo/test_support/loopback_port.hpp"

namespace kestrilo::testing_support {
namespace {

namespace fs = std::filesystem;

class Server : public ProxyServer {
 public:
  Server() {
    // Servers that drop privileges (squid as "proxy") must read their files.
    dir_ = std::make_unique<test::TempFolder>(
        "kestrilo-test", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    // Picked once here; each start_ function configures its daemon to listen on this port.
    port_ = test::free_loopback_port();
  }
  std::string dir() const { return dir_->path().string(); }
  // Mode is set to 0644 whatever the umask, so a server running as another user can read the file.
  std::string file(const std::string& name, const std::string& content) {
    const std::string path = (*dir_ / name).string();
    test::write_file(path, content);
    chmod(path.c_str(), 0644);
    return path;
  }
  void start(std::vector<std::string> argv) { processes_.emplace_back(std::move(argv)); }
  // Throws if the port does not accept a connection within 20 s.
  void start_and_wait(std::vector<std::string> argv, int port) {
    start(std::move(argv));
    if (!test::wait_for_loopback_port(port, std::chrono::seconds(20))) {
      throw std::runtime_error("server did not come up on port " + std::to_string(port));
    }
  }
};

void run_or_throw(const std::vector<std::string>& argv) {
  // The message names only the program, for example "command failed: openssl".
  if (test::run_command(argv) != 0) throw std::runtime_error("command failed: " + argv[0]);
}

std::string current_user() {
  const passwd* entry = getpwuid(getuid());
  // Falls back to "root" when the uid has no passwd entry; the name is the ssh login user.
  return entry ? entry->pw_name : "root";
}

}  // namespace

std::unique_ptr<ProxyServer> start_microsocks(const std::optional<Credentials>& credentials) {
  auto server = std::make_unique<Server>();
  std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p",
                                   std::to_string(server->port())};
  if (credentials) {
    // microsocks takes the user with -u and the password with -P.
    argv.insert(argv.end(), {"-u", credentials->user, "-P", credentials->password});
  }
  server->start_and_wait(argv, server->port());
  return server;
}

std::unique_ptr<ProxyServer> start_tinyproxy(const std::optional<Credentials>& credentials) {
  auto server = std::make_unique<Server>();
  std::string config = "Port " + std::to_string(server->port()) +
                       "\nListen 127.0.0.1\nTimeout 30\nMaxClients 200\nAllow 127.0.0.1\n"
                       "LogLevel Critical\n";
  if (credentials) config += "BasicAuth " + credentials->user + " " + credentials->password + "\n";
  const std::string path = server->file("tinyproxy.conf", config);
  server->start_and_wait({"tinyproxy", "-d", "-c", path}, server->port());
  return server;
}

std::unique_ptr<ProxyServer> start_squid(const std::optional<Credentials>& credentials) {
  auto server = std::make_unique<Server>();
  const std::string dir = server->dir();
  // The pid file and logs go to the temp folder, caching is off and DNS goes to 127.0.0.1.
  // forwarded_for delete strips the X-Forwarded-For header.
  std::string config =
      "http_port 127.0.0.1:" + std::to_string(server->port()) + "\npid_filename " + dir +
      "/squid.pid\ncache_log " + dir +
      "/cache.log\npinger_enable off\naccess_log none\ncache deny all\ncache_mem 4 MB\n"
      "coredump_dir " +
      dir +
      "\nshutdown_lifetime 0 seconds\n"
      "dns_nameservers 127.0.0.1\nforwarded_for delete\n";
  if (credentials) {
    const std::string passwd = dir + "/passwd";
    // Writes user:hash with an apr1 hash from openssl, which basic_ncsa_auth reads. The file is
    // chmod 644 so squid can read it after dropping privileges.
    run_or_throw({"sh", "-c",
                  "printf '%s:%s\\n' '" + credentials->user + "' \"$(openssl passwd -apr1 '" +
                      credentials->password + "')\" > " + passwd + " && chmod 644 " + passwd});
    config += "auth_param basic program /usr/lib/squid/basic_ncsa_auth " + passwd +
              "\nacl authenticated proxy_auth REQUIRED\nhttp_access allow authenticated\n";
  } else {
    config += "http_access allow all\n";
  }
  config += "http_access deny all\n";
  const std::string path = server->file("squid.conf", config);
  server->start_and_wait({"squid", "-N", "-f", path}, server->port());
  return server;
}

std::unique_ptr<ProxyServer> start_ssh_dynamic_forward() {
  auto server = std::make_unique<Server>();
  const std::string dir = server->dir();
  // A second port for sshd; server->port() is the SOCKS port that ssh -D opens.
  const int ssh_port = test::free_loopback_port();
  // Keys are made with an empty passphrase (-N ""), so ssh can use the client key without
  // prompting.
  run_or_throw({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir + "/host_key"});
  run_or_throw({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir + "/client_key"});
  // The client's public key becomes the only authorised key.
  fs::copy_file(dir + "/client_key.pub", dir + "/authorized_keys");
  chmod((dir + "/authorized_keys").c_str(), 0600);
  // The privilege-separation directory sshd expects.
  fs::create_directories("/run/sshd");
  // Key login only. StrictModes no lets the key files in the temp folder pass sshd's ownership
  // checks.
  const std::string config = server->file(
      "sshd_config", "Port " + std::to_string(ssh_port) + "\nListenAddress 127.0.0.1\nHostKey " +
                         dir + "/host_key\nAuthorizedKeysFile " + dir +
                         "/authorized_keys\nPasswordAuthentication no\n"
                         "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
                         "PermitRootLogin prohibit-password\nStrictModes no\nUsePAM no\n"
                         "AllowTcpForwarding yes\nPidFile " +
                         dir + "/sshd.pid\n");
  // sshd stays in the foreground (-D) and logs to stderr (-e). It must be up before ssh connects
  // to it.
  server->start_and_wait({"/usr/sbin/sshd", "-D", "-e", "-f", config}, ssh_port);
  // -N runs no remote command and -D opens the SOCKS listener. ExitOnForwardFailure makes ssh exit
  // if it cannot bind, BatchMode forbids prompts and the host key is not checked.
  server->start_and_wait(
      {"ssh", "-N", "-D", "127.0.0.1:" + std::to_string(server->port()), "-i", dir + "/client_key",
       "-p", std::to_string(ssh_port), "-o", "StrictHostKeyChecking=no", "-o",
       "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes",
       "-o", "LogLevel=ERROR", current_user() + "@127.0.0.1"},
      server->port());
  return server;
}

std::unique_ptr<ProxyServer> start_stunnel_https_proxy(std::string& ca_file,
                                                       std::unique_ptr<ProxyServer> inner) {
  // Without an inner proxy, a tinyproxy without credentials is started.
  if (!inner) inner = start_tinyproxy(std::nullopt);
  auto server = std::make_unique<Server>();
  const std::string dir = server->dir();
  run_or_throw({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                "-nodes", "-days", "2", "-subj", "/CN=Kestrilo Test CA", "-keyout", dir + "/ca.key",
                "-out", dir + "/ca.pem"});
  const std::string ext = server->file(
      "ext.cnf", "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n");
  run_or_throw({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-subj", "/CN=127.0.0.1", "-keyout", dir + "/proxy.key", "-out",
                dir + "/proxy.csr"});
  run_or_throw({"openssl", "x509", "-req", "-in", dir + "/proxy.csr", "-CA", dir + "/ca.pem",
                "-CAkey", dir + "/ca.key", "-CAcreateserial", "-days", "2", "-extfile", ext, "-out",
                dir + "/proxy.pem"});
  // An empty "pid =" stops stunnel writing a pid file. It accepts TLS on this server's port and
  // forwards plain TCP to the inner proxy.
  const std::string config = server->file(
      "stunnel.conf", "foreground = yes\npid =\n[https-proxy]\naccept = 127.0.0.1:" +
                          std::to_string(server->port()) + "\nconnect = " + inner->address() +
                          "\ncert = " + dir + "/proxy.pem\nkey = " + dir + "/proxy.key\n");
  server->start_and_wait({"stunnel4", config}, server->port());
  // ca_file is set only once stunnel is up, so a throw before this leaves it unchanged.
  ca_file = dir + "/ca.pem";
  // The inner proxy lives as long as the outer one.
  struct Pair : ProxyServer {
    // Takes the outer port. Members are destroyed in reverse order, so stunnel stops before the
    // inner proxy, and Pair's own folder and process list stay empty.
    Pair(std::unique_ptr<ProxyServer> in, std::unique_ptr<ProxyServer> out)
        : inner(std::move(in)), outer(std::move(out)) {
      port_ = outer->port();
    }
    std::unique_ptr<ProxyServer> inner, outer;
  };
  return std::make_unique<Pair>(std::move(inner), std::move(server));
}

std::unique_ptr<ProxyServer> start_silent_listener() {
  auto server = std::make_unique<Server>();
  // The script accepts connections and keeps each socket in a list, so none is closed and nothing
  // is ever read or written.
  server->start_and_wait({"python3", "-c",
                          "import socket,sys,time\ns=socket.socket()\n"
                          "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                          "s.bind(('127.0.0.1',int(sys.argv[1])))\ns.listen(128)\nkeep=[]\n"
                          "while True:\n  c,_=s.accept()\n  keep.append(c)\n",
                          std::to_string(server->port())},
                         server->port());
  return server;
}

}  // namespace kestrilo::testing_support
