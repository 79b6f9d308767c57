// The credentials reload: read, check and build on a thread of its own, then swap on each loop.
#include "tunnel/reload.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <thread>

#include "config/credentials.hpp"
#include "config/discovery.hpp"
#include "config/endpoint.hpp"
#include "config/enums.hpp"
#include "console/status.hpp"
#include "observe/events.hpp"
#include "sys/notify.hpp"
#include "tls/contexts.hpp"
#include "tls/keypair.hpp"
#include "tls/settings.hpp"
#include "tls/shared_tickets.hpp"
#include "tunnel/tls_stream.hpp"

namespace ferri {

namespace {

std::string listenKey(const Tunnel& t) { return SideEndpoint(t.Listen.Addr, t.Listen.Port); }

// Who may connect, the same keys on both sides.
template <class Side>
void takePeerChecks(Side& to, const Side& from) {
    to.Allow = from.Allow;
    to.PinSha256 = from.PinSha256;
    to.Crl = from.Crl;
}

// The running tunnel with the TLS settings of the file's version of it: what a reload may change.
Tunnel withTlsSettings(const Tunnel& running, const Tunnel& file) {
    Tunnel t = running;
    t.Listen.Certs = file.Listen.Certs;
    t.Listen.ClientAuth = file.Listen.ClientAuth;
    t.Listen.ClientVerify = file.Listen.ClientVerify;
    t.Listen.CACerts = file.Listen.CACerts;
    t.Listen.Custom = file.Listen.Custom;
    takePeerChecks(t.Listen, file.Listen);
    t.Listen.AcceptProxyFrom = file.Listen.AcceptProxyFrom;
    t.Connect.ServerName = file.Connect.ServerName;
    takePeerChecks(t.Connect, file.Connect);
    t.Connect.Certs = file.Connect.Certs;
    t.Connect.ServerVerify = file.Connect.ServerVerify;
    t.Connect.CACerts = file.Connect.CACerts;
    t.Connect.Custom = file.Connect.Custom;
    // The servers behind the first one, and how they are chosen, change for new connections too.
    t.Connect.Servers = file.Connect.Servers;
    t.Connect.Balance = file.Connect.Balance;
    t.Connect.HealthCheck = file.Connect.HealthCheck;
    return t;
}

// A file the daemon may not read is most likely one only root may read: say so.
void warnFailure(const Error& err, const Config& cfg, bool mono, const std::string& what) {
    if (err.sys == EACCES && ::geteuid() != 0) {
        CheckError(&err, false, kWarn, mono,
                   "Failed to reload %s: the daemon runs as user %s and may not read the file; the previous "
                   "credentials stay in use.",
                   what, cfg.User);
        return;
    }
    CheckError(&err, false, kWarn, mono, "Failed to reload %s; the previous credentials stay in use.", what);
}

}  // namespace

Reloader::Reloader(const Config& running, std::vector<RunningTunnel*> tunnels, std::shared_ptr<TicketKeys> ticketKeys,
                   bool mono)
    : current_(running), tunnels_(std::move(tunnels)), ticketKeys_(std::move(ticketKeys)), mono_(mono) {
    // The keys themselves live in ticketKeys_; the reload reads the file, not this copy.
    current_.TicketKeyData.reset();
    for (const RunningTunnel* t : tunnels_) pools_.push_back(t->pool);
}

std::shared_ptr<TicketKeys> Reloader::reloadTicketKeys() {
    if (!current_.TicketKeys) return nullptr;
    const std::string& path = *current_.TicketKeys;
    auto keys = LoadSharedTicketKeys(path);
    if (keys) return std::move(*keys);
    const Error& err = keys.error();
    if (err.sys == EACCES && ::geteuid() != 0) {
        CheckError(&err, false, kWarn, mono_,
                   "Failed to reload session ticket key file %s: the daemon runs as user %s and may not read the "
                   "file; the previous keys stay in use.",
                   path, current_.User);
    } else {
        CheckError(&err, false, kWarn, mono_,
                   "Failed to reload session ticket key file %s; the previous keys stay in use.", path);
    }
    return ticketKeys_;
}

void Reloader::request() {
    std::lock_guard lock(mu_);
    if (running_) {
        again_ = true;
        return;
    }
    running_ = true;
    std::thread([this] { loop(); }).detach();
}

void Reloader::loop() {
    for (;;) {
        NotifyReloading();
        reloadOnce();
        NotifyReady();
        std::lock_guard lock(mu_);
        if (!again_) {
            running_ = false;
            return;
        }
        again_ = false;
    }
}

std::vector<observe::CertificateExpiry> CertificateExpiries(const Config& cfg) {
    std::vector<observe::CertificateExpiry> out;
    const auto add = [&](const Tunnel& t, const char* side, const std::string& file, const std::string& pem) {
        const auto notAfter = EarliestNotAfter(pem);
        if (!notAfter) return;
        observe::CertificateExpiry e{Name(t), side, file, *notAfter};
        for (auto& seen : out) {
            if (seen.tunnel == e.tunnel && seen.side == e.side && seen.file == e.file) {
                seen.notAfter = std::min(seen.notAfter, e.notAfter);
                return;
            }
        }
        out.push_back(std::move(e));
    };
    for (const Tunnel& t : cfg.Tunnels) {
        if (!t.Listen.Certs.empty()) {
            for (const auto& p : t.Listen.Certs) add(t, "listen", p.CertFile, p.CertPem);
            for (const auto& c : t.Listen.CADatas) add(t, "listen", c.CertFile, c.CertPem);
        }
        if (t.Connect.ConnectTLS) {
            for (const auto& p : t.Connect.Certs) add(t, "connect", p.CertFile, p.CertPem);
            for (const auto& c : t.Connect.CADatas) add(t, "connect", c.CertFile, c.CertPem);
        }
    }
    return out;
}

void Reloader::reloadOnce() {
    // New contexts take the ticket-key file's keys as they are now; a file that cannot be read keeps
    // the old ones and does not hold back the certificates.
    std::shared_ptr<TicketKeys> keys = reloadTicketKeys();

    // The file as it is now; without one (a configuration given some other way) the names the
    // tunnels started with are read again.
    Config file;
    const std::string path = current_.SourceFile.value_or("");
    if (!path.empty()) {
        if (auto read = ReadConfigFile(path, file); !read) {
            warnFailure(read.error(), current_, mono_, "the configuration file " + path);
            return;
        }
    } else {
        file = current_;
    }

    // Tunnels are known by their listen endpoint. Only those running change; the others are
    // reported and wait for the next start.
    Config next;
    next.Tunnels.clear();
    std::vector<bool> found(current_.Tunnels.size(), false);
    for (const Tunnel& f : file.Tunnels) {
        std::optional<size_t> match;
        for (size_t i = 0; i < current_.Tunnels.size(); ++i) {
            if (!found[i] && listenKey(current_.Tunnels[i]) == listenKey(f)) {
                match = i;
                break;
            }
        }
        if (!match) {
            OutputError(false, kWarn, mono_, "Tunnel %s was added to the configuration; it starts at the next start.",
                        Name(f));
            continue;
        }
        found[*match] = true;
    }
    for (size_t i = 0; i < current_.Tunnels.size(); ++i) {
        const Tunnel& running = current_.Tunnels[i];
        if (!found[i]) {
            OutputError(false, kWarn, mono_,
                        "Tunnel %s was removed from the configuration; it stops at the next start.", Name(running));
            next.Tunnels.push_back(running);
            continue;
        }
        const Tunnel* f = nullptr;
        for (const Tunnel& candidate : file.Tunnels) {
            if (listenKey(candidate) == listenKey(running)) {
                f = &candidate;
                break;
            }
        }
        Tunnel merged = withTlsSettings(running, *f);
        if (merged.Listen.Certs.empty() != running.Listen.Certs.empty()) {
            OutputError(false, kWarn, mono_,
                        "Tunnel %s switches TLS on its listener on or off; that takes effect at the next start.",
                        Name(running));
            merged = running;
        }
        next.Tunnels.push_back(std::move(merged));
    }

    // Every file again, with the pass phrases the start used where the configured ones fail.
    if (auto loaded = ReloadFiles(next, path, current_); !loaded) {
        warnFailure(loaded.error(), current_, mono_, "credentials");
        return;
    }

    // Everything is built before anything is swapped, so a failure leaves every tunnel as it was.
    struct Built {
        std::shared_ptr<const Tunnel> record;
        std::shared_ptr<ServerTls> tls;
        std::shared_ptr<balance::Pool> pool;
    };
    std::vector<Built> built;
    for (size_t i = 0; i < next.Tunnels.size(); ++i) {
        auto record = std::make_shared<const Tunnel>(next.Tunnels[i]);
        TlsSettings scratch;
        std::optional<Error> bad = applyCustom(record->Listen.Custom, scratch);
        if (!bad && record->Connect.ConnectTLS) bad = CheckConnectCustom(*record);
        if (!bad) bad = NearMissError(*record);
        if (bad) {
            warnFailure(*bad, current_, mono_, "the TLS settings of tunnel " + Name(*record));
            return;
        }
        // Servers the tunnel keeps keep their health and live counts.
        Built b{record, nullptr, balance::MakePool(*record, i < pools_.size() ? pools_[i].get() : nullptr)};
        if (!record->Listen.Certs.empty()) {
            // Without the file the tunnel keeps its own rotating keys: tickets issued before the
            // reload still resume.
            auto tls = BuildServerTls(record, mono_,
                                      keys                  ? keys
                                      : i < tunnels_.size() ? tunnels_[i]->ticketKeys
                                                            : nullptr);
            if (!tls) {
                warnFailure(tls.error(), current_, mono_, "the server certificates of tunnel " + Name(*record));
                return;
            }
            b.tls = std::move(*tls);
        }
        // The backend's context is built here too, so that the first dial does not build it.
        if (record->Connect.ConnectTLS) {
            if (auto cc = ClientContextFor(*record, mono_); !cc) {
                warnFailure(cc.error(), current_, mono_, "the client settings of tunnel " + Name(*record));
                return;
            }
        }
        built.push_back(std::move(b));
    }

    for (size_t i = 0; i < built.size() && i < tunnels_.size(); ++i) {
        RunningTunnel* run = tunnels_[i];
        if (i < pools_.size()) pools_[i] = built[i].pool;
        balance::Publish(i, Name(next.Tunnels[i]), built[i].pool);
        asio::post(run->loop, [run, b = std::move(built[i])]() mutable {
            run->record = std::move(b.record);
            run->pool = std::move(b.pool);
            if (b.tls) run->serverTls = std::move(b.tls);
        });
    }
    next.User = current_.User;
    next.Group = current_.Group;
    next.DrainTimeout = current_.DrainTimeout;
    next.DrainGrace = current_.DrainGrace;
    next.SourceFile = current_.SourceFile;
    next.TicketKeys = current_.TicketKeys;
    ticketKeys_ = std::move(keys);
    current_ = std::move(next);
    observe::SetCertificates(CertificateExpiries(current_));
    OutputError(false, kExitOk, mono_, "Reloaded the credentials of %d tunnels.", static_cast<int>(built.size()));
}

}  // namespace ferri
