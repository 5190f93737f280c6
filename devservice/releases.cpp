/*
 * Serves signed release records, and the files behind them, for the development service. Each
 * request rereads the catalogue JSON named by KELVOR_DEVSERVICE_RELEASES. Releases::current
 * resolves it into the new artifact plus one patch per listed base, reading files and building
 * patches through a cache keyed by file identity. latest signs a record of that release with
 * Ed25519, and artifact serves the executable or one patch with open-ended ranges. The catalogue's
 * faults object bends sizes, digests, signatures and transfers, with cut and stall counts kept per
 * path and fault set.
 */
#include "devservice/releases.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "client/update/deltamaker.h"
#include "devservice/service.h"
#include "internal/base/encoding.h"
#include "internal/base/json.h"

namespace kelvor::dev {

namespace {

// Deleter so keys parsed or generated through OpenSSL are freed on every return path.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Parses an unencrypted PEM private key of any type from memory; answers null when the text does
// not parse.
Pkey parseKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return Pkey(k);
}

// Key types without a raw public key, such as RSA, pass parseKey but fail here; an Ed25519 key
// yields its 32-byte public half in Base64.
Result<releaseKey> fromPEM(const std::string& pem) {
  Pkey k = parseKey(pem);
  if (!k) return Error::make("release key: not an Ed25519 private key");
  unsigned char pub[32];
  size_t n = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(k.get(), pub, &n) != 1 || n != 32) {
    return Error::make("release key: no Ed25519 public key");
  }
  return releaseKey{pem, base64Encode(pub, n)};
}

// ok reports only whether the file opened; an empty file reads as ok with no bytes.
std::string readFile(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A file of the catalogue with its digest, read again only when it changes.
struct fileData {
  std::shared_ptr<const std::string> bytes;
  std::string sha256;
};

class fileCache {
 public:
  Result<fileData> get(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
      return Error::format("release file %s missing", path.c_str());
    // The key joins path, modification time to the nanosecond and size, e.g. "a.bin|12.5|900", so
    // a rewritten file gets a new key and a fresh read; earlier versions stay in the map.
    std::string key = path + "|" + std::to_string(st.st_mtim.tv_sec) + "." +
                      std::to_string(st.st_mtim.tv_nsec) + "|" + std::to_string(st.st_size);
    std::lock_guard lk(mu_);
    if (auto it = files_.find(key); it != files_.end()) return it->second;
    bool ok = false;
    // Bytes are shared, not copied, between the cache and the releases built from it.
    auto bytes = std::make_shared<const std::string>(readFile(path, ok));
    if (!ok) return Error::format("release file %s unreadable", path.c_str());
    fileData d{bytes, sha256Hex(*bytes)};
    files_[key] = d;
    return d;
  }
  // A derived file (a patch), made once per key.
  fileData derived(const std::string& key, const std::function<std::string()>& make) {
    std::lock_guard lk(mu_);
    if (auto it = files_.find(key); it != files_.end()) return it->second;
    auto bytes = std::make_shared<const std::string>(make());
    fileData d{bytes, sha256Hex(*bytes)};
    files_[key] = d;
    return d;
  }

 private:
  std::mutex mu_;
  std::map<std::string, fileData> files_;
};

// An unset variable or an unreadable file answers null, which current treats as no release; only
// text that fails to parse is an error.
Result<Json> catalogue() {
  const char* path = std::getenv("KELVOR_DEVSERVICE_RELEASES");
  if (!path || !*path) return Json();
  bool ok = false;
  std::string text = readFile(path, ok);
  if (!ok) return Json();
  return decodeDocument(text);
}

// A catalogue resolved to bytes: the raw catalogue, its faults, the new artifact and the patches,
// each recording the size and digest of the base it applies to.
struct release {
  Json cat;
  Json faults;
  fileData artifact;
  struct patch {
    int64_t from = 0;
    int64_t fromSize = 0;
    std::string fromSHA256;
    fileData data;
  };
  std::vector<patch> patches;
};

class Releases {
 public:
  explicit Releases(releaseKey key) : key_(std::move(key)) {}

  // An empty optional means no release: a catalogue that is not an object or that sets "none". A
  // missing artifact or base file fails the whole call.
  Result<std::optional<release>> current() {
    auto cat = catalogue();
    if (!cat) return cat.error();
    if (!cat->is_object() || cat->value("none", false)) return std::optional<release>();
    release r;
    r.cat = *cat;
    r.faults = cat->value("faults", Json::object());
    auto art = cache_.get(cat->value("artifact", std::string()));
    if (!art) return art.error();
    r.artifact = *art;
    for (const auto& b : cat->value("bases", Json::array())) {
      auto base = cache_.get(b.value("artifact", std::string()));
      if (!base) return base.error();
      release::patch p;
      p.from = b.value("build", int64_t{0});
      p.fromSize = static_cast<int64_t>(base->bytes->size());
      p.fromSHA256 = base->sha256;
      // Bytes after the gzip member are counted in the signed size and digest: the patch
      // verifies and only the decoder can refuse it.
      std::string trailing = r.faults.value("patch_trailing", std::string());
      auto baseBytes = base->bytes;
      auto target = r.artifact.bytes;
      // The key joins base digest, target digest and trailing mode, so a patch is rebuilt when
      // either file or that fault changes, and reused otherwise.
      p.data = cache_.derived(base->sha256 + ">" + r.artifact.sha256 + "|" + trailing,
                              [baseBytes, target, trailing] {
                                // "member" appends a second gzip member and "byte" a newline; any
                                // other value leaves the patch as made.
                                std::string patch = update::makeReleaseDelta(*baseBytes, *target);
                                if (trailing == "member") patch += update::gzipBytes("x");
                                if (trailing == "byte") patch += "\n";
                                return patch;
                              });
      r.patches.push_back(std::move(p));
    }
    return std::optional<release>(std::move(r));
  }

  // Builds the record, marshals it without escaping, signs those exact bytes and answers them
  // Base64-encoded beside the signature. With no release it answers 200 and a null body.
  answer latest() {
    auto cur = current();
    if (!cur) return failure(500, cur.error().message());
    if (!*cur) return answer{200, Json()};
    const release& r = **cur;
    const Json& f = r.faults;
    Json m = Json::object();
    m["build"] = r.cat.value("build", int64_t{0});
    m["version"] = r.cat.value("version", std::string("0.0.0"));
    m["platform"] = f.value("platform", std::string("windows-amd64"));
    // size_delta skews the advertised size, e.g. a 1000-byte artifact with -1 is announced as 999.
    m["size"] = static_cast<int64_t>(r.artifact.bytes->size()) + f.value("size_delta", int64_t{0});
    m["sha256"] = f.value("sha256", std::string()) == "wrong" ? sha256Hex(std::string_view("wrong"))
                                                              : r.artifact.sha256;
    m["notes"] = r.cat.value("notes", std::string());
    m["published_at"] = r.cat.value("published_at", int64_t{1760000000});
    Json deltas = Json::array();
    for (const auto& p : r.patches) {
      deltas.push_back(Json{{"from_build", p.from},
                            {"from_size", p.fromSize},
                            {"from_sha256", p.fromSHA256},
                            {"size", static_cast<int64_t>(p.data.bytes->size())},
                            {"sha256", p.data.sha256},
                            {"format", "kelvor-delta-v1"}});
    }
    // deltas is left out, not sent empty, when there are no bases.
    if (!deltas.empty()) m["deltas"] = deltas;
    std::string payload = marshal(m, JsonEscape::kNone);

    std::string signWith = f.value("signature", std::string());
    releaseKey key = key_;
    // A freshly generated key signs the record, so the configured public half cannot verify it.
    if (signWith == "other_key") {
      auto other = makeReleaseKey();
      if (!other) return failure(500, other.error().message());
      key = *other;
    }
    auto sig = signRelease(key, payload);
    if (!sig) return failure(500, sig.error().message());
    // The signature stays the one made over the unchanged payload.
    if (signWith == "altered") {
      // Changed after signing: the notes grow by one character.
      m["notes"] = m["notes"].get<std::string>() + ".";
      payload = marshal(m, JsonEscape::kNone);
    }
    Json env{{"payload", base64Encode(payload)}, {"signature", *sig}};
    // The padding lies outside the signed payload and only enlarges the envelope.
    if (int pad = f.value("oversize", 0); pad > 0) env["padding"] = std::string(pad, 'x');
    return answer{200, env};
  }

  void serveFile(const httplib::Request& req, httplib::Response& res, const fileData& file,
                 const Json& f, Service& svc) {
    // A private copy per request, so the length faults never touch the cached bytes.
    auto body = std::make_shared<std::string>(*file.bytes);
    if (int64_t n = f.value("serve_short", int64_t{0}); n > 0) {
      // Trims at most the whole body: size 10 with serve_short 15 leaves 0 bytes.
      body->resize(body->size() - std::min<size_t>(body->size(), n));
    }
    if (int64_t n = f.value("serve_extra", int64_t{0}); n > 0) body->append(n, 'E');
    const size_t size = body->size();

    size_t offset = 0;
    const std::string range = req.get_header_value("Range");
    const std::string ifRange = req.get_header_value("If-Range");
    bool partial = false;
    // A Range counts only without If-Range or when If-Range is the quoted digest of the unaltered
    // file; otherwise the whole file is sent with 200.
    if (!range.empty() && (ifRange.empty() || ifRange == "\"" + file.sha256 + "\"")) {
      // Only "bytes=N-" is accepted; "bytes=0-99" or a suffix range answers 416 with no body.
      if (range.rfind("bytes=", 0) != 0 || range.back() != '-') {
        res.status = 416;
        return;
      }
      // E.g. 1000 bytes with "bytes=400-" gives offset 400 and Content-Range "bytes 400-999/1000".
      offset = std::strtoull(range.c_str() + 6, nullptr, 10);
      if (offset >= size) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        return;
      }
      partial = true;
    }

    // A cut or a stall applies to the first `times` transfers that reach its offset.
    int64_t cutAt = -1, stallMs = 0;
    if (f.contains("cut_at") || f.contains("stall_at")) {
      std::lock_guard lk(mu_);
      // Counted per path and whole faults object, so editing any fault starts a fresh count.
      const std::string key = req.path + "|" + marshal(f);
      int& used = spent_[key];
      if (used < f.value("times", 1)) {
        ++used;
        // cut_at wins when both are set; either way the transfer ends at that file offset, after
        // stall_ms when given.
        cutAt = f.value(f.contains("cut_at") ? "cut_at" : "stall_at", int64_t{0});
        stallMs = f.value("stall_ms", 0);
      }
    }

    // Writes up to 64 KiB from file offset at. A chunk that would pass cutAt is shortened to end
    // there, and the next call, starting at cutAt, pauses and returns false. E.g. with cutAt
    // 100000, the call at 65536 writes 34464 bytes and the call at 100000 drops.
    auto provide = [body, size, cutAt, stallMs, &svc](size_t at, httplib::DataSink& sink) {
      if (at >= size) {
        sink.done();
        return true;
      }
      size_t end = std::min(size, at + 64 * 1024);
      if (cutAt >= 0 && static_cast<int64_t>(end) > cutAt) {
        if (static_cast<int64_t>(at) < cutAt) {
          sink.write(body->data() + at, static_cast<size_t>(cutAt) - at);
          return true;
        }
        if (stallMs > 0) svc.pause(static_cast<int>(stallMs));
        return false;  // the connection is dropped here
      }
      sink.write(body->data() + at, end - at);
      return true;
    };

    if (partial) {
      res.status = 206;
      // range_total lets the announced total differ from the bytes actually held.
      const auto total = f.value("range_total", static_cast<int64_t>(size));
      res.set_header("Content-Range", "bytes " + std::to_string(offset) + "-" +
                                          std::to_string(size - 1) + "/" + std::to_string(total));
      // Streamed in chunks: the server library would otherwise cut the range out once more.
      res.set_chunked_content_provider("application/octet-stream",
                                       [provide, offset](size_t at, httplib::DataSink& sink) {
                                         // at counts bytes of this response, so adding offset
                                         // turns it into a file position and cuts stay at file
                                         // offsets.
                                         return provide(offset + at, sink);
                                       });
      return;
    }
    res.status = 200;
    if (f.value("chunked", false)) {
      res.set_chunked_content_provider(
          "application/octet-stream",
          [provide](size_t at, httplib::DataSink& sink) { return provide(at, sink); });
      return;
    }
    // A fixed-length body: after a cut the client holds fewer bytes than Content-Length announced.
    res.set_content_provider(
        size, "application/octet-stream",
        [provide](size_t at, size_t, httplib::DataSink& sink) { return provide(at, sink); });
  }

  void artifact(const request& r, httplib::Response& res, Service& svc, bool patch) {
    auto cur = current();
    // A catalogue error, no release and a wrong build all answer the same JSON 404.
    if (!cur || !*cur) {
      res.status = 404;
      res.set_content(marshal(Json{{"error", "No such release."}}), "application/json");
      return;
    }
    const release& rel = **cur;
    const auto& m = r.http.matches;
    int64_t build = std::strtoll(m[1].str().c_str(), nullptr, 10);
    if (build != rel.cat.value("build", int64_t{0})) {
      res.status = 404;
      res.set_content(marshal(Json{{"error", "No such release."}}), "application/json");
      return;
    }
    if (!patch) return serveFile(r.http, res, rel.artifact, rel.faults, svc);
    // The patch's base build comes from the second capture group; the first base listed with that
    // build is served.
    int64_t from = std::strtoll(m[2].str().c_str(), nullptr, 10);
    for (const auto& p : rel.patches) {
      if (p.from == from) return serveFile(r.http, res, p.data, rel.faults, svc);
    }
    res.status = 404;
    res.set_content(marshal(Json{{"error", "No such patch."}}), "application/json");
  }

 private:
  releaseKey key_;
  fileCache cache_;
  std::mutex mu_;
  std::map<std::string, int> spent_;  // guarded by mu_
};

}  // namespace

// Generates an Ed25519 key, writes it as unencrypted PEM and derives the public half through
// fromPEM, so both constructors yield the same shape.
Result<releaseKey> makeReleaseKey() {
  Pkey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!k) return Error::make("release key: generation failed");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, k.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return fromPEM(pem);
}

Result<releaseKey> loadOrCreateReleaseKey(const std::string& path) {
  bool ok = false;
  std::string pem = readFile(path, ok);
  // An existing but unparseable file is an error rather than replaced, so the public half given to
  // clients cannot change silently.
  if (ok) return fromPEM(pem);
  auto key = makeReleaseKey();
  if (!key) return key.error();
  // The key is written atomically before its mode is narrowed.
  if (Error e = writeFileAtomic(path, key->privatePEM)) return e;
  ::chmod(path.c_str(), 0600);
  return key;
}

Result<std::string> signRelease(const releaseKey& key, const std::string& payload) {
  Pkey k = parseKey(key.privatePEM);
  if (!k) return Error::make("release key: unreadable");
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t n = sizeof sig;
  // Ed25519 signs in one pass without a separate digest, hence the null digest; the 64-byte
  // signature is 88 Base64 characters.
  bool ok = EVP_DigestSignInit(md, nullptr, nullptr, nullptr, k.get()) == 1 &&
            EVP_DigestSign(md, sig, &n, reinterpret_cast<const unsigned char*>(payload.data()),
                           payload.size()) == 1;
  EVP_MD_CTX_free(md);
  if (!ok) return Error::make("release key: signing failed");
  return base64Encode(sig, n);
}

void registerReleaseHandlers(Service& svc, const releaseKey& key) {
  // One Releases serves all three routes, so they share its file cache and fault counts; svc is
  // captured by reference and must outlive them.
  auto rel = std::make_shared<Releases>(key);
  svc.handle("GET", "/api/releases/latest", [rel](const request&) { return rel->latest(); });
  svc.handleRaw(
      "GET", R"(/api/releases/(\d+)/artifact)",
      [rel, &svc](const request& r, httplib::Response& res) { rel->artifact(r, res, svc, false); });
  svc.handleRaw(
      "GET", R"(/api/releases/(\d+)/delta/(\d+))",
      [rel, &svc](const request& r, httplib::Response& res) { rel->artifact(r, res, svc, true); });
}

}  // namespace kelvor::dev
