// The reload: read, check and build on a thread of its own, then hand the result to the engine.
#include "lifecycle/reload.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "config/credentials.hpp"
#include "config/discovery.hpp"
#include "config/endpoint.hpp"
#include "config/enums.hpp"
#include "config/json_codec.hpp"
#include "config/routes.hpp"
#include "console/status.hpp"
#include "observe/events.hpp"
#include "sys/notify.hpp"
#include "sys/paths.hpp"
#include "tls/contexts.hpp"
#include "tls/keypair.hpp"
#include "tls/settings.hpp"
#include "tls/shared_tickets.hpp"
#include "tunnel/fleet.hpp"
#include "tunnel/supervisor.hpp"
#include "tunnel/tls_stream.hpp"

namespace ferri {

namespace {

// How a reload knows a tunnel again: its listen endpoint. Tunnels sharing an endpoint by their
// server names would add those names here.
// Tunnels sharing an endpoint are told apart by the names they claim.
std::string matchKey(const Tunnel& t) {
    std::string key = SideEndpoint(t.Listen.Addr, t.Listen.Port);
    if (t.Listen.ServerNames) {
        for (const auto& name : *t.Listen.ServerNames) key += " " + name;
    }
    return key;
}

// Each endpoint that tunnels share, with the names that tell them apart.
std::map<std::string, std::vector<std::string>> sharedLayout(const Config& cfg) {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& group : RoutedEndpoints(cfg)) {
        auto& keys = out[SideEndpoint(cfg.Tunnels[group.front()].Listen.Addr, cfg.Tunnels[group.front()].Listen.Port)];
        for (std::size_t i : group) keys.push_back(matchKey(cfg.Tunnels[i]));
        std::sort(keys.begin(), keys.end());
    }
    return out;
}

// Who may connect, the same keys on both sides.
template <class Side>
void takePeerChecks(Side& to, const Side& from) {
    to.Allow = from.Allow;
    to.PinSha256 = from.PinSha256;
    to.Crl = from.Crl;
}

// The running tunnel with the TLS settings of the file's version of it: what a credentials reload
// changes. A tunnel whose other settings are those it runs with only had its credentials reloaded.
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
    t.Connect.Servers = file.Connect.Servers;
    t.Connect.Balance = file.Connect.Balance;
    t.Connect.HealthCheck = file.Connect.HealthCheck;
    return t;
}

// A tunnel's settings as the display shows them: without PEM text and other loaded data.
std::string settingsOf(const Tunnel& t) {
    Config c;
    c.Tunnels.push_back(t);
    return EncodeConfig(c, "", true);
}

// A file the daemon may not read is most likely one only root may read: say so.
void warnFailure(const Error& err, const std::string& user, bool mono, const std::string& what) {
    if (err.sys == EACCES && ::geteuid() != 0) {
        CheckError(&err, false, kWarn, mono,
                   "Failed to reload %s: the daemon runs as user %s and may not read the file; the previous "
                   "credentials stay in use.",
                   what, user);
        return;
    }
    CheckError(&err, false, kWarn, mono, "Failed to reload %s; the previous credentials stay in use.", what);
}

bool needsPassPhrase(const Error& err) { return err.message.ends_with(kPasswordIncorrect); }

// Which side of a tunnel a loading error is about: the side one of whose files it names.
const char* sideAtFault(const Tunnel& t, const Error& err) {
    const auto names = [&](const auto& side) {
        for (const auto& p : side.Certs) {
            if ((!p.CertFile.empty() && err.message.find(p.CertFile) != std::string::npos) ||
                (!p.KeyFile.empty() && err.message.find(p.KeyFile) != std::string::npos)) {
                return true;
            }
        }
        for (const auto& c : side.CACerts) {
            if (!c.empty() && err.message.find(c) != std::string::npos) return true;
        }
        if (side.Crl) {
            for (const auto& c : *side.Crl) {
                if (!c.empty() && err.message.find(c) != std::string::npos) return true;
            }
        }
        return false;
    };
    return names(t.Listen) || !names(t.Connect) ? "listen" : "connect";
}

// Names relative to the configuration file's directory, as a start resolves them.
void resolveTopLevelFiles(Config& cfg, const std::string& path) {
    for (auto* file : {&cfg.PidFile, &cfg.LogFile}) {
        if (*file && !(*file)->empty() && (*file)->front() != '/') *file = JoinPath(DirPath(path), **file);
    }
}

}  // namespace

std::vector<observe::CertificateExpiry> CertificateExpiries(const Config& cfg) {
    std::vector<observe::CertificateExpiry> out;
    const auto add = [&](const Tunnel& t, const char* side, const std::string& file, const std::string& pem) {
        const auto notAfter = EarliestNotAfter(pem);
        if (!notAfter) return;
        observe::CertificateExpiry e{LogLabel(t), side, file, *notAfter};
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

Reloader::Reloader(const Config& running, Fleet& fleet, std::shared_ptr<TicketKeys> ticketKeys, bool mono)
    : current_(running), ticketKeys_(std::move(ticketKeys)), fleet_(fleet), mono_(mono) {
    // The keys themselves live in ticketKeys_; the reload reads the file, not this copy.
    current_.TicketKeyData.reset();
    for (RunningTunnel& t : fleet.all()) running_.push_back(&t);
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

void Reloader::request(bool whole) {
    std::lock_guard lock(mu_);
    if (busy_) {
        again_ = true;
        againWhole_ = againWhole_ || whole;
        return;
    }
    busy_ = true;
    againWhole_ = whole;
    std::thread([this] { loop(); }).detach();
}

void Reloader::loop() {
    for (;;) {
        bool whole = false;
        {
            std::lock_guard lock(mu_);
            whole = againWhole_;
            again_ = false;
            againWhole_ = false;
        }
        NotifyReloading();
        reloadOnce(whole);
        NotifyReady();
        std::lock_guard lock(mu_);
        if (!again_) {
            busy_ = false;
            return;
        }
    }
}

std::vector<std::string> Reloader::watchedFiles() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    const auto pairs = [&](const List<CertKeyPair>& list) {
        for (const auto& p : list) {
            out.push_back(p.CertFile);
            out.push_back(p.KeyFile);
        }
    };
    const auto names = [&](const std::optional<List<std::string>>& list) {
        if (list) out.insert(out.end(), list->begin(), list->end());
    };
    for (const Tunnel& t : current_.Tunnels) {
        if (!t.Listen.Certs.empty()) {
            pairs(t.Listen.Certs);
            for (const auto& c : t.Listen.CADatas) out.push_back(c.CertFile);
            names(t.Listen.Crl);
        }
        if (t.Connect.ConnectTLS) {
            pairs(t.Connect.Certs);
            for (const auto& c : t.Connect.CADatas) out.push_back(c.CertFile);
            names(t.Connect.Crl);
        }
    }
    if (current_.TicketKeys) out.push_back(*current_.TicketKeys);
    std::erase_if(out, [](const std::string& f) { return f.empty(); });
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

void Reloader::reloadOnce(bool whole) {
    // New contexts take the ticket-key file's keys as they are now; a file that cannot be read keeps
    // the old ones and does not hold back the certificates.
    std::shared_ptr<TicketKeys> keys = reloadTicketKeys();

    // The file as it is now, read and checked as a start reads it; without one (a configuration
    // given some other way), or for credentials alone, the names the tunnels run with are read again.
    Config file;
    const std::string path = current_.SourceFile.value_or("");
    if (whole && !path.empty()) {
        if (auto read = ReadConfigFile(path, file); !read) {
            warnFailure(read.error(), current_.User, mono_, "the configuration file " + path);
            return;
        }
        resolveTopLevelFiles(file, path);
        if (file.Metrics) {
            if (auto ep = observe::ParseMetricsEndpoint(*file.Metrics); !ep) {
                warnFailure(ep.error(), current_.User, mono_, "the metrics endpoint " + *file.Metrics);
                return;
            }
        }
    } else {
        file = current_;
    }

    // Tunnels sharing a listen endpoint run on one listener that routes by server name: their rules
    // hold as at a start, and which tunnels share an endpoint changes only at a restart (a route
    // added on its own would open a listener of its own, one removed would still be routed to).
    for (const auto& p : RouteProblems(file)) {
        warnFailure(Error{p.message}, current_.User, mono_,
                    "the listen settings of tunnel " + Name(file.Tunnels[p.tunnel]));
        return;
    }
    if (sharedLayout(file) != sharedLayout(current_)) {
        warnFailure(Error{"the tunnels sharing a listen endpoint (\"server-names\", \"passthrough\") change only at a "
                          "restart"},
                    current_.User, mono_, "the configuration");
        return;
    }

    // Tunnels are known again by their listen endpoint; one whose listener failed is started anew.
    std::vector<std::optional<std::size_t>> match(file.Tunnels.size());
    std::vector<bool> kept(current_.Tunnels.size(), false);
    for (std::size_t j = 0; j < file.Tunnels.size(); ++j) {
        for (std::size_t i = 0; i < current_.Tunnels.size(); ++i) {
            if (kept[i] || running_[i]->state.load() == RunningTunnel::kFailed) continue;
            if (matchKey(current_.Tunnels[i]) != matchKey(file.Tunnels[j])) continue;
            match[j] = i;
            kept[i] = true;
            break;
        }
    }

    // Every value checked and every file loaded before anything changes: a failure leaves the
    // running configuration whole. A key no pass phrase opens (nobody can be asked now) only
    // holds back its own tunnel.
    struct Plan {
        Tunnel tunnel;                 // the file's version, loaded
        std::optional<std::size_t> i;  // the running tunnel it continues
        bool changed = false;          // its settings differ
        bool beyondTls = false;        // settings other than those a credentials reload takes differ
        bool held = false;             // its credentials failed: it keeps what it runs with (or does not start)
        TunnelBuild build;
        std::shared_ptr<TicketKeys> keys;  // a new TLS listener's own rotating keys, without the file
    };
    std::vector<Plan> plans;
    for (std::size_t j = 0; j < file.Tunnels.size(); ++j) {
        Plan p;
        p.tunnel = file.Tunnels[j];
        p.i = match[j];
        if (auto bad = NearMissError(p.tunnel)) {
            warnFailure(*bad, current_.User, mono_, "the TLS settings of tunnel " + Name(p.tunnel));
            return;
        }
        Config one;
        one.Tunnels = {p.tunnel};
        Config before;
        if (p.i) before.Tunnels = {current_.Tunnels[*p.i]};
        if (auto loaded = ReloadFiles(one, path, before); !loaded) {
            if (!needsPassPhrase(loaded.error())) {
                warnFailure(loaded.error(), current_.User, mono_,
                            std::string("the ") + sideAtFault(file.Tunnels[j], loaded.error()) +
                                " credentials of tunnel " + Name(file.Tunnels[j]));
                return;
            }
            CheckError(&loaded.error(), false, kWarn, mono_,
                       p.i ? "Tunnel %s needs a pass phrase that the configuration does not give; it keeps its "
                             "previous credentials."
                           : "Tunnel %s needs a pass phrase that the configuration does not give; it does not start.",
                       Name(p.tunnel));
            p.held = true;
            if (!p.i) continue;
            one.Tunnels = {current_.Tunnels[*p.i]};
        }
        p.tunnel = std::move(one.Tunnels[0]);
        plans.push_back(std::move(p));
    }

    // What each tunnel runs with from now on, built before anything is handed over.
    for (Plan& p : plans) {
        const Tunnel* running = p.i ? &current_.Tunnels[*p.i] : nullptr;
        if (running && (p.held || !whole)) {
            // Credentials only: every other setting stays as it runs.
            p.tunnel = withTlsSettings(*running, p.tunnel);
        }
        p.changed = running && settingsOf(*running) != settingsOf(p.tunnel);
        p.beyondTls = p.changed && settingsOf(withTlsSettings(*running, p.tunnel)) != settingsOf(p.tunnel);
        auto record = std::make_shared<const Tunnel>(p.tunnel);
        TlsSettings scratch;
        std::optional<Error> bad = applyCustom(record->Listen.Custom, scratch);
        if (!bad && record->Connect.ConnectTLS) bad = CheckConnectCustom(*record);
        if (bad) {
            warnFailure(*bad, current_.User, mono_, "the TLS settings of tunnel " + Name(*record));
            return;
        }
        // Servers the tunnel keeps keep their health and live counts.
        p.build.record = record;
        p.build.pool = balance::MakePool(*record, running ? running_[*p.i]->pool.load().get() : nullptr);
        if (!running && !keys) p.keys = std::make_shared<RotatingTicketKeys>();
        if (!record->Listen.Certs.empty()) {
            // Without the file each listener keeps its own rotating keys: tickets issued before the
            // reload still resume.
            std::shared_ptr<TicketKeys> sealing = keys ? keys : running ? running_[*p.i]->ticketKeys : p.keys;
            auto tls = BuildServerTls(record, mono_, sealing);
            if (!tls) {
                warnFailure(tls.error(), current_.User, mono_, "the server certificates of tunnel " + Name(*record));
                return;
            }
            p.build.tls = std::move(*tls);
        }
        // The backend's context is built here too, so that the first dial does not build it.
        if (record->Connect.ConnectTLS) {
            if (auto cc = ClientContextFor(*record, mono_); !cc) {
                warnFailure(cc.error(), current_.User, mono_, "the client settings of tunnel " + Name(*record));
                return;
            }
        }
    }

    // The process's identity was taken at the start.
    if (whole && ((!file.User.empty() && file.User != current_.User) || file.Group != current_.Group)) {
        OutputError(false, kWarn, mono_,
                    "The configuration names another \"user\" or \"group\"; the daemon keeps running as %s until "
                    "a restart.",
                    current_.User);
    }
    Config next = whole ? file : current_;
    next.User = current_.User;
    next.Group = current_.Group;
    next.SourceFile = current_.SourceFile;
    next.TicketKeys = current_.TicketKeys;
    next.TicketKeyData.reset();
    next.StartReportFd.reset();
    next.Tunnels.clear();
    for (const Plan& p : plans) next.Tunnels.push_back(p.tunnel);
    const bool topChanged = next.LogConnections != current_.LogConnections || next.Metrics != current_.Metrics ||
                            next.DrainTimeout != current_.DrainTimeout || next.DrainGrace != current_.DrainGrace;

    // Handed to the engine on its first loop, all at once; this thread waits, so that reloads
    // follow one another.
    int started = 0;
    int stopped = 0;
    int changed = 0;
    int unchanged = 0;
    bool beyondTls = false;
    std::vector<bool> stays(current_.Tunnels.size(), false);
    for (const Plan& p : plans) {
        if (p.i) stays[*p.i] = true;
        beyondTls = beyondTls || p.beyondTls;
        if (!p.i)
            ++started;
        else if (p.changed)
            ++changed;
        else
            ++unchanged;
    }
    for (std::size_t i = 0; i < current_.Tunnels.size(); ++i) {
        if (!stays[i] && running_[i]->state.load() != RunningTunnel::kFailed) ++stopped;
    }
    std::promise<std::vector<RunningTunnel*>> done;
    auto result = done.get_future();
    fleet_.onLoopZero([&] {
        std::vector<RunningTunnel*> order;
        for (Plan& p : plans) {
            if (p.i) {
                fleet_.change(*running_[*p.i], std::move(p.build));
                order.push_back(running_[*p.i]);
            } else {
                order.push_back(&fleet_.start(std::move(p.build), keys ? keys : p.keys));
            }
        }
        for (std::size_t i = 0; i < current_.Tunnels.size(); ++i) {
            if (!stays[i]) fleet_.retire(*running_[i], next.DrainTimeout.value_or(0));
        }
        SetDrainTimeout(next.DrainTimeout.value_or(0));
        SetDrainGrace(next.DrainGrace.value_or(0));
        if (whole) observe::Apply(next, fleet_.labels(), mono_);
        fleet_.publishReadiness();
        done.set_value(std::move(order));
    });
    std::vector<RunningTunnel*> order = result.get();

    {
        std::lock_guard lock(mu_);
        running_ = std::move(order);
        ticketKeys_ = std::move(keys);
        current_ = std::move(next);
    }
    observe::SetCertificates(CertificateExpiries(current_));
    if (applied_) applied_(current_);
    // A file that changes nothing but credentials and TLS settings is reported as before.
    if (started == 0 && stopped == 0 && !beyondTls && !topChanged) {
        OutputError(false, kExitOk, mono_, "Reloaded the credentials of %d tunnels.",
                    static_cast<int>(current_.Tunnels.size()));
        return;
    }
    OutputError(false, kExitOk, mono_,
                "Reloaded the configuration: %d tunnels started, %d stopped, %d changed, %d unchanged.", started,
                stopped, changed, unchanged);
}

}  // namespace ferri
