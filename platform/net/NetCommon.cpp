// libcurl's process-wide start-up, once.
#include "NetCommon.h"

#include <curl/curl.h>

#include <mutex>

namespace qvnet
{

void GlobalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace qvnet
