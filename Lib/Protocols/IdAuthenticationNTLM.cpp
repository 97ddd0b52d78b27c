/*
 * Answers no challenge: the header value is empty and each step fails.
 */
#include "IdAuthenticationNTLM.h"

std::string TIdNTLMAuthentication::Authentication() {
  return std::string();
}

TIdAuthWhatsNext TIdNTLMAuthentication::DoNext() {
  return wnFail;
}
