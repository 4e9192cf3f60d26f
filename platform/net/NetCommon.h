// What the FTP and SMTP clients share: libcurl's process-wide start-up.
#pragma once

namespace qvnet
{

// Runs curl_global_init once per process, whichever thread asks first.
void GlobalInit();

} // namespace qvnet
