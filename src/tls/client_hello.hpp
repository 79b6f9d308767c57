// The server name a TLS client asks for, read from its ClientHello as it arrives: a pure parser of
// the bytes received so far, which never consumes them (the chosen route needs them all).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace ferri {

// The most bytes of records a ClientHello may take, record headers included.
inline constexpr std::size_t kClientHelloLimit = 16384;

struct ClientHelloParse {
    enum class Status {
        Partial,    // every byte given may start a ClientHello: more are needed
        Complete,   // a whole ClientHello; `serverName` is set when it names a host
        NotTls,     // the first bytes are not a TLS handshake record
        Malformed,  // a TLS handshake record, but no valid ClientHello within kClientHelloLimit
    };
    Status status = Status::Partial;
    bool hasServerName = false;
    std::string serverName;   // the first host_name of the server_name extension, as sent
    std::size_t length = 0;   // Complete: bytes of the records that carry the ClientHello
    const char* reason = "";  // NotTls and Malformed: what was wrong, for the log
};

// Parses the bytes a client has sent so far. The ClientHello may span several handshake records;
// bytes past its last record are not looked at. Input beyond kClientHelloLimit is not looked at
// either: a ClientHello not complete within it is Malformed.
ClientHelloParse ParseClientHello(std::span<const uint8_t> in);

// The bytes of a fatal TLS alert unrecognized_name, as a server answers a ClientHello whose
// server name it does not serve.
std::span<const uint8_t> UnrecognizedNameAlert();

}  // namespace ferri
