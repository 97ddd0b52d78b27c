// Inflation of HTTP bodies sent with the content codings "gzip" and
// "deflate", over zlib. Servers send "deflate" both zlib-wrapped (RFC 1950,
// as the coding's definition says) and raw (RFC 1951), so the form is told
// from the first bytes. Inflation is a streaming loop through fixed buffers:
// memory stays flat whatever the body's size.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "IdBaseComponent.h"
#include "IdException.h"
#include "Streams.h"

struct z_stream_s;

class EIdZLibError : public EIdException {
 public:
  using EIdException::EIdException;
};

// Which wrapper the compressed bytes carry. The automatic forms decide from
// the first two bytes: the gzip magic, a valid zlib header, else raw.
enum TIdZLibFormat { zfAuto = 0, zfGZip = 1, zfZLib = 2, zfRaw = 3, zfDeflateAuto = 4 };

// A write-only stream: what is written to it is inflated at once into the
// target stream. Its position and size count the compressed bytes taken, so
// that a reader that sizes or seeks its destination sees a plain stream.
class TIdInflateStream : public TStream {
 public:
  TIdInflateStream(TStream* ATarget, TIdZLibFormat AFormat = zfAuto);
  ~TIdInflateStream() override;

  std::int64_t Read(void* ABuffer, std::int64_t ACount) override;
  std::int64_t Write(const void* ABuffer, std::int64_t ACount) override;
  // Only the current position is a valid place: the compressed bytes are
  // gone once inflated.
  std::int64_t Seek(std::int64_t AOffset, TSeekOrigin AOrigin) override;
  std::int64_t GetSize() override { return FTaken; }
  void SetSize(std::int64_t /*ANewSize*/) override {}

  // Call after the last write: raises when the compressed data stopped
  // before its end mark. No bytes at all is an empty body, not an error.
  void Finish();
  bool GetFinished() const { return FEnded; }

 private:
  void Start(TIdZLibFormat AFormat);
  void Inflate(const std::uint8_t* AData, std::size_t ACount);

  TStream* FTarget;
  TIdZLibFormat FFormat;
  std::unique_ptr<z_stream_s> FZ;
  bool FStarted = false;
  bool FEnded = false;
  bool FGZip = false;
  // The first bytes, kept until the wrapper can be told.
  std::vector<std::uint8_t> FHead;
  std::vector<std::uint8_t> FOut;
  std::int64_t FTaken = 0;
};

class TIdZLibCompressorBase : public TIdBaseComponent {
 public:
  // Whether the compressor can inflate; the zlib one always can.
  virtual bool GetIsReady() { return true; }
  // Inflate from AInStream's position to its end into AOutStream.
  virtual void DecompressGZipStream(TStream* AInStream, TStream* AOutStream);
  // zlib-wrapped or raw deflate data.
  virtual void DecompressDeflateStream(TStream* AInStream, TStream* AOutStream);
  // A stream that inflates what it is given into ATarget as it arrives; the
  // caller frees it after its Finish.
  virtual TIdInflateStream* CreateInflateStream(TStream* ATarget, TIdZLibFormat AFormat = zfAuto);
};
