#include "support/update_channel.h"

#include <sodium.h>

#include <stdexcept>

#include "core/shell/digest.h"
#include "core/updater/updater.h"
#include "support/channel_signing_key.h"

namespace korvo_test {

UpdateChannel::UpdateChannel(const std::string& environment, bool keep_bodies)
    : server_(ca_.issue({"127.0.0.1", "localhost"}), keep_bodies),
      url_(std::string(core::updater::UPDATE_URL_VARIABLE), base_url()),
      env_("DOVREL_ENV", environment) {
  ca_.write_cert(ca_bundle());
  core::https_client::set_up_ssl_context(ca_bundle());
  ChannelSigningKey key = channel_signing_key();
  public_key_ = std::move(key.public_key);
  secret_key_ = std::move(key.secret_key);
}

std::string UpdateChannel::sign(std::string_view message) const {
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       reinterpret_cast<const unsigned char*>(secret_key_.data()));
  return std::string(reinterpret_cast<char*>(sig), sizeof sig);
}

std::string UpdateChannel::base64(std::string_view bytes) { return korvo_test::base64(bytes); }

void UpdateChannel::publish(const std::string& manifest) { publish(manifest, base64(sign(manifest)) + "\n"); }

void UpdateChannel::publish(const std::string& manifest, const std::string& signature_text) {
  server_.set_route(target(core::updater::MANIFEST_NAME), ok(manifest));
  std::string signature_name(core::updater::MANIFEST_NAME);
  signature_name += ".sig";
  server_.set_route(target(signature_name), ok(signature_text));
}

std::string UpdateChannel::manifest_for(std::int64_t sequence, const std::string& version, const std::string& file,
                                        std::string_view bytes) {
  core::updater::Json manifest = {
      {"sequence", sequence},
      {"platforms",
       {{core::updater::manifest_key(),
         {{"version", version}, {"file", file}, {"sha256", core::digest::sha256_hex(bytes)}, {"size", bytes.size()}}}}}};
  return manifest.dump();
}

TlsServer::Reply ok(std::string body) { return TlsServer::Reply::answer(200, "OK", std::move(body)); }

TlsServer::Reply raw_answer(const std::vector<std::string>& headers, std::vector<TlsServer::Step> body) {
  std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
  for (const auto& h : headers) head += h + "\r\n";
  body.insert(body.begin(), TlsServer::Step::send(head + "\r\n"));
  TlsServer::Reply reply;
  reply.script = std::move(body);
  return reply;
}

}  // namespace korvo_test
