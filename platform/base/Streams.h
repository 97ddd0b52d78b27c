// Byte streams: the abstract stream, an in-memory stream and a file stream.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "SysUtils.h"

class EStreamError : public Exception {
 public:
  using Exception::Exception;
};
class EReadError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EWriteError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EFOpenError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EFCreateError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};

enum TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream : public TObject {
 public:
  // Reads up to ACount bytes and returns how many were read (0 at the end).
  virtual std::int64_t Read(void* ABuffer, std::int64_t ACount) = 0;
  // Writes up to ACount bytes and returns how many were written.
  virtual std::int64_t Write(const void* ABuffer, std::int64_t ACount) = 0;
  // Moves the position and returns the new one.
  virtual std::int64_t Seek(std::int64_t AOffset, TSeekOrigin AOrigin) = 0;

  std::int64_t GetPosition() { return Seek(0, soCurrent); }
  void SetPosition(std::int64_t APosition) { Seek(APosition, soBeginning); }
  virtual std::int64_t GetSize();
  virtual void SetSize(std::int64_t ANewSize) = 0;

  // Read or write exactly ACount bytes, raising EReadError/EWriteError.
  void ReadBuffer(void* ABuffer, std::int64_t ACount);
  void WriteBuffer(const void* ABuffer, std::int64_t ACount);
  // Copies ACount bytes from ASource's position; 0 copies the whole source
  // from its start, a negative count the rest from the position. Returns the
  // number of bytes copied.
  std::int64_t CopyFrom(TStream* ASource, std::int64_t ACount);
};

// A stream over a growable block of memory.
class TMemoryStream : public TStream {
 public:
  std::int64_t Read(void* ABuffer, std::int64_t ACount) override;
  std::int64_t Write(const void* ABuffer, std::int64_t ACount) override;
  std::int64_t Seek(std::int64_t AOffset, TSeekOrigin AOrigin) override;
  std::int64_t GetSize() override { return FSize; }
  void SetSize(std::int64_t ANewSize) override;

  void Clear();
  std::uint8_t* Memory() { return FData.data(); }
  const std::uint8_t* Memory() const { return FData.data(); }
  std::string DataString() const {
    return std::string(reinterpret_cast<const char*>(FData.data()), static_cast<size_t>(FSize));
  }
  void LoadFromStream(TStream* AStream);
  void SaveToStream(TStream* AStream) const;
  void LoadFromFile(const std::string& AFileName);
  void SaveToFile(const std::string& AFileName) const;

 private:
  void Reserve(std::int64_t ASize);

  std::vector<std::uint8_t> FData;  // capacity; only FSize bytes are content
  std::int64_t FSize = 0;
  std::int64_t FPosition = 0;
};

// A memory stream created from, and readable as, a byte string.
class TStringStream : public TMemoryStream {
 public:
  TStringStream() = default;
  explicit TStringStream(const std::string& AData) {
    WriteBuffer(AData.data(), static_cast<std::int64_t>(AData.size()));
    SetPosition(0);
  }
};

enum : std::uint16_t {
  fmOpenRead = 0x0000,
  fmOpenWrite = 0x0001,
  fmOpenReadWrite = 0x0002,
  fmCreate = 0xFF00,
};

// A stream over a file. fmCreate creates or truncates the file.
class TFileStream : public TStream {
 public:
  TFileStream(const std::string& AFileName, std::uint16_t AMode);
  ~TFileStream() override;

  std::int64_t Read(void* ABuffer, std::int64_t ACount) override;
  std::int64_t Write(const void* ABuffer, std::int64_t ACount) override;
  std::int64_t Seek(std::int64_t AOffset, TSeekOrigin AOrigin) override;
  void SetSize(std::int64_t ANewSize) override;

  const std::string& FileName() const { return FFileName; }
  int Handle() const { return FHandle; }

 private:
  std::string FFileName;
  int FHandle = -1;
};
