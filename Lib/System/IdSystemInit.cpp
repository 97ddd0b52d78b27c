/*
 * Counts nested start-ups under one lock, so the first fills in factories and the last shut-down
 * releases the shared encodings.
 */
#include "IdSystemInit.h"

#include <mutex>

#include "IdGlobal.h"
#include "IdStack.h"
#include "IdStackUnix.h"

namespace {
std::mutex GInitLock;
int GInitCount = 0;
}  // namespace

void IdSystemInitialize() {
  std::lock_guard<std::mutex> LGuard(GInitLock);
  if (GInitCount++ > 0) return;
  // A factory set beforehand is kept, and shut-down leaves both in place.
  if (!GStackClass) GStackClass = &detail::CreateStackUnix;
  if (!GSocketListClass) GSocketListClass = &detail::CreateSocketListUnix;
}

void IdSystemFinalize() {
  std::lock_guard<std::mutex> LGuard(GInitLock);
  // At 0 an extra call changes nothing; from 2, the first call stops at 1.
  if (GInitCount == 0 || --GInitCount > 0) return;
  for (detail::TIdEncodingSlot* LSlot :
       {&GIdOSDefaultEncoding, &GId8BitEncoding, &GIdASCIIEncoding, &GIdUTF16BigEndianEncoding,
        &GIdUTF16LittleEndianEncoding, &GIdUTF7Encoding, &GIdUTF8Encoding})
    LSlot->Release();
}
