// A multipart/form-data body (RFC 7578) for an HTTP POST: text fields and
// files, each a part of its own, read as one stream. Part heads are built in
// memory; the contents of files and streams are read from their source as
// the body is read, so a large file never sits in memory.
//
//   TIdMultiPartFormDataStream LForm;
//   LForm.AddFormField("city", "Zürich");
//   LForm.AddFile("upload", "/tmp/report.pdf", "application/pdf");
//   LHTTP->Post(URL, &LForm, &LReply);   // sets Request.ContentType first
//
// The boundary is random and checked against every part (heads and
// contents) before it is first used; one that occurs in a part is replaced.
// The layout is fixed by the first use (the boundary or content type asked
// for, or any read, seek or size): parts cannot be added after that.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Streams.h"

class TIdMultiPartFormDataStream : public TStream {
 public:
  TIdMultiPartFormDataStream();
  ~TIdMultiPartFormDataStream() override;

  // A text field. AValue is our (UTF-8) text; with a charset name it is
  // sent converted to that charset and the part says so in a Content-Type
  // of "text/plain; charset=..."; without one it goes as UTF-8 and the part
  // has no Content-Type.
  void AddFormField(const std::string& AFieldName, const std::string& AValue,
                    const std::string& ACharset = std::string());
  // A file part with the content of the file at APathName, opened here; the
  // file name sent is the last element of the path. No content type:
  // "application/octet-stream".
  void AddFile(const std::string& AFieldName, const std::string& APathName,
               const std::string& AContentType = std::string());
  // A part with the content of AStream, all of it from its start, read when
  // the body is. The stream must be able to seek back to its start; its size
  // is taken when the layout is fixed. With a file name the part is a file;
  // a content type, when given, goes in the part's Content-Type. AOwnsStream:
  // the stream is freed with this object, or at once when the part is
  // refused.
  void AddStream(const std::string& AFieldName, TStream* AStream,
                 const std::string& AFileName = std::string(),
                 const std::string& AContentType = std::string(), bool AOwnsStream = false);

  int PartCount() const { return static_cast<int>(FParts.size()); }

  // The boundary, checked against the parts (this fixes the layout).
  const std::string& GetBoundary();
  // A boundary of one's own: 1 to 70 of the characters RFC 2046 allows
  // (letters, digits, "'()+_,-./:=?" and a space, not at the end). One that
  // occurs in a part is refused when the layout is fixed, not replaced.
  void SetBoundary(const std::string& ABoundary);
  // "multipart/form-data; boundary=..." (this fixes the layout).
  std::string GetRequestContentType();

  // ---- The stream: read and seek only.
  std::int64_t Read(void* ABuffer, std::int64_t ACount) override;
  std::int64_t Write(const void* ABuffer, std::int64_t ACount) override;
  std::int64_t Seek(std::int64_t AOffset, TSeekOrigin AOrigin) override;
  std::int64_t GetSize() override;
  void SetSize(std::int64_t ANewSize) override;

 protected:
  // A fresh random boundary.
  virtual std::string NewBoundary();

 private:
  struct TPart {
    std::string FHead;     // the part's header lines, without the delimiter
    std::string FContent;  // a field's bytes
    TStream* FStream = nullptr;
    bool FOwnsStream = false;
    std::int64_t FStreamSize = 0;
  };
  // One piece of the body: bytes in memory or a part's stream.
  struct TSegment {
    std::int64_t FStart = 0;
    std::int64_t FSize = 0;
    const std::string* FBytes = nullptr;
    TPart* FPart = nullptr;
  };

  void CheckOpen() const;
  TPart& NewPart(const std::string& AFieldName, const std::string& AFileName,
                 const std::string& AContentType);
  // Picks and checks the boundary and lays the body out, once.
  void Seal();
  bool BoundaryOccursIn(const std::string& ADelimiter);
  std::int64_t ReadPart(TSegment& ASegment, std::int64_t AOffset, std::uint8_t* ABuffer, std::int64_t ACount);

  std::vector<std::unique_ptr<TPart>> FParts;
  std::string FBoundary;
  bool FOwnBoundary = false;
  bool FSealed = false;
  // The delimiter lines and the closing line, for the segments.
  std::vector<std::string> FDelimiters;
  std::vector<TSegment> FSegments;
  std::int64_t FSize = 0;
  std::int64_t FPosition = 0;
  // The segment the last read ended in: where the next one looks first.
  std::size_t FSegment = 0;
  // The stream segment the last read of a part stream was in, and where in
  // its stream that read stopped.
  std::size_t FStreamSegment = 0;
  std::int64_t FStreamPosition = -1;
};
