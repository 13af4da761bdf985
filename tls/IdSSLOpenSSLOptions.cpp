// The TLS options.
#include "tls/IdSSLOpenSSL.h"

// The method is the lowest version allowed, and fSSLVersions is rebuilt from scratch, so older
// entries never survive a change of method.
void TIdSSLOptions::SetMethod(TIdSSLVersion value) {
  fMethod = value;
  // A method is the lowest version allowed: it and every later one.
  static constexpr TIdSSLVersion kOrder[] = {sslvSSLv2, sslvSSLv3,   sslvTLSv1,
                                             sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3};
  fSSLVersions.clear();
  // sslvSSLv23 is not in kOrder, so it starts the set at once and yields all six versions;
  // sslvTLSv1_2 instead yields {sslvTLSv1_2, sslvTLSv1_3}.
  bool from = value == sslvSSLv23;
  for (TIdSSLVersion v : kOrder) {
    from = from || v == value;
    if (from) fSSLVersions.insert(v);
  }
}

void TIdSSLOptions::SetSSLVersions(const TIdSSLVersions& value) {
  // One concrete version becomes the method. Any other set, including an empty one or
  // {sslvSSLv23}, gives method sslvSSLv23, falling back to all six versions when nothing remains.
  if (value.size() == 1 && *value.begin() != sslvSSLv23) {
    fSSLVersions = value;
    fMethod = *value.begin();
    return;
  }
  fMethod = sslvSSLv23;
  fSSLVersions = value;
  fSSLVersions.erase(sslvSSLv23);
  if (fSSLVersions.empty())
    fSSLVersions = {sslvSSLv2, sslvSSLv3, sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3};
}
