#include "service/body_encoding.h"

#include <strings.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string_view>

#include "util/secret.h"
#include "util/text.h"

namespace certpull {
namespace {

// zlib's window holds the last 32 KiB it inflated, the key among them.
voidpf allocateZ(voidpf, uInt count, uInt size) {
    return std::calloc(count, size);
}
void freeZ(voidpf, voidpf block) {
    wipeHeapBlock(block);
    std::free(block);
}

z_stream wipingStream() {
    z_stream stream{};
    stream.zalloc = allocateZ;
    stream.zfree = freeZ;
    return stream;
}

// The output's growth per inflate call.
constexpr std::size_t minStep = 4 * 1024;
constexpr std::size_t maxStep = 64 * 1024;

class Inflater {
  public:
    // windowBits as zlib takes them: 16 + 15 for gzip, 15 for the zlib format.
    explicit Inflater(int windowBits) : init_(inflateInit2(&stream_, windowBits)) {}
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    ~Inflater() {
        if (init_ == Z_OK) inflateEnd(&stream_);
    }

    // The whole of encoded, inflated, at most maxBodyBytes of it. Several
    // gzip members one after another inflate to one body, as gzip -d does.
    Result<SecretText> inflate(std::string_view encoded) {
        SecretText out;
        Status done = fail(outOfMemory);
        try {
            done = inflateInto(out, encoded);
        } catch (const std::bad_alloc&) {
        }
        if (done) return out;
        return std::unexpected(std::move(done.error()));
    }

  private:
    Status inflateInto(SecretText& out, std::string_view encoded) {
        if (init_ == Z_MEM_ERROR) return fail(outOfMemory);
        if (init_ != Z_OK) return fail("cannot set up the decompressor");
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(encoded.data()));
        stream_.avail_in = static_cast<uInt>(encoded.size());  // at most maxBodyBytes
        for (;;) {
            // Room as much as the body so far, between a step's least and
            // most: what each step zero-fills stays near what it inflates.
            const std::size_t room =
                std::min(maxBodyBytes + 1 - out.size(), std::clamp(out.size(), minStep, maxStep));
            const std::size_t before = out.size();
            reserveBodyFor(out, before + room);
            out.resize(before + room);
            stream_.next_out = reinterpret_cast<Bytef*>(out.data() + before);
            stream_.avail_out = static_cast<uInt>(room);
            const int status = ::inflate(&stream_, Z_NO_FLUSH);
            out.resize(before + room - stream_.avail_out);
            if (out.size() > maxBodyBytes) return fail(bodyTooLarge());
            if (status == Z_STREAM_END) {
                if (stream_.avail_in == 0) return {};
                if (inflateReset(&stream_) != Z_OK)
                    return fail("gzip: cannot read the next member");
                continue;
            }
            if (status == Z_BUF_ERROR && stream_.avail_in == 0) {
                return fail("gzip: unexpected end of stream");
            }
            if (status == Z_MEM_ERROR) return fail(outOfMemory);
            if (status != Z_OK && status != Z_BUF_ERROR) {
                return fail(std::string("gzip: ") +
                            (stream_.msg != nullptr ? stream_.msg : "corrupt stream"));
            }
        }
    }

    z_stream stream_ = wipingStream();
    int init_;
};

}  // namespace

std::string bodyTooLarge() {
    return "response body larger than " + std::to_string(maxBodyBytes >> 20) + " MiB";
}

void reserveBodyFor(SecretText& text, std::size_t needed) {
    if (needed <= text.capacity()) return;
    text.reserve(std::max(needed, std::min(2 * text.capacity(), maxBodyBytes)));
}

// libcurl would inflate the body itself, but it takes a stream that stops
// before its end as complete; zlib tells.
Result<SecretText> decodedBody(SecretText body, const std::optional<std::string>& encoding) {
    if (!encoding || encoding->empty() || strcasecmp(encoding->c_str(), "identity") == 0) {
        return body;
    }
    int windowBits = 0;
    if (strcasecmp(encoding->c_str(), "gzip") == 0 ||
        strcasecmp(encoding->c_str(), "x-gzip") == 0) {
        windowBits = 16 + MAX_WBITS;
    } else if (strcasecmp(encoding->c_str(), "deflate") == 0) {
        windowBits = MAX_WBITS;
    } else {
        return fail("unsupported content encoding " + quote(*encoding));
    }
    return Inflater(windowBits).inflate(body);
}

}  // namespace certpull
