// TEMPORARY placeholder until the module lands; replaced by its real implementation.
#include "tls/keypair.hpp"
namespace ferri {
Result<KeyPair> X509KeyPair(std::string_view, std::string_view, std::string_view) { return Err({"not implemented"}); }
}  // namespace ferri
