// The daemon: the engine started with what was read for it, and a reloader for SIGHUP.
#include "lifecycle/daemon.hpp"

#include <memory>

#include "console/status.hpp"
#include "lifecycle/reload.hpp"
#include "lifecycle/watch.hpp"
#include "observe/events.hpp"
#include "tls/shared_tickets.hpp"
#include "tls/ticket_file.hpp"
#include "tunnel/supervisor.hpp"

namespace ferri {

void RunDaemon(const Config& cfg, bool mono, bool showPid, int build) {
    // Every TLS listener seals its tickets with the file's keys instead of keys of its own.
    std::shared_ptr<TicketKeys> ticketKeys;
    if (cfg.TicketKeys) {
        // Loaded by the launcher; a daemon started by hand reads the file itself.
        auto text = cfg.TicketKeyData ? Result<std::string>(*cfg.TicketKeyData) : ReadTicketKeyFile(*cfg.TicketKeys);
        CheckError(ErrorOf(text), true, kExitConfig, mono, "Failed to read session ticket key file: %s.",
                   *cfg.TicketKeys);
        auto keys = SharedTicketKeys(*text);
        CheckError(ErrorOf(keys), true, kExitConfig, mono, "Failed to read session ticket key file: %s.",
                   *cfg.TicketKeys);
        ticketKeys = std::move(*keys);
    }
    if (cfg.Metrics) observe::SetCertificates(CertificateExpiries(cfg));
    runDaemon(cfg, mono, showPid, build, ticketKeys, [&cfg, ticketKeys, mono](Fleet& fleet) -> HangupHandler {
        // Lives as long as the process.
        auto* reloader = new Reloader(cfg, fleet, ticketKeys, mono);
        // "watch-files": a change to a credential file reloads the credentials, as SIGHUP does.
        auto* watcher =
            new FileWatcher([reloader] { return reloader->watchedFiles(); }, [reloader] { reloader->request(false); });
        const auto watch = [watcher, mono](bool on) {
            if (on) {
                CheckError(watcher->start(), false, kWarn, mono, "Failed to watch the credential files.");
            }
            watcher->enable(on);
        };
        if (cfg.WatchFiles.value_or(false)) watch(true);
        reloader->onApplied([watch](const Config& c) { watch(c.WatchFiles.value_or(false)); });
        return [reloader] { reloader->request(); };
    });
}

}  // namespace ferri
