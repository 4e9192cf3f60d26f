// The workstation's network identity (see VmkNetshare.h).
#include "VmkNetshare.h"

#include <QStringList>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

namespace
{

// Folds the system's interface list into one record per adapter and picks an address from those
// records. AdaptadoresRed gathers them, EligeIP and EligeMAC choose from the vector they are
// handed, and the two Get functions chain both steps. EligeMAC starts with the adapter that
// EligeIP picks, so the two answers describe the same adapter unless its hardware address is
// absent or all zeros.
const char kSinIP[] = "Error al obtener la IP de la PC";

QString TextoMAC(const QByteArray &address)
{
    // The caller must supply at least six bytes. The cast to uchar keeps a byte such as 0xAB at
    // 171, which prints as "AB".
    QStringList bytes;
    for (int i = 0; i < 6; ++i)
        bytes << QStringLiteral("%1").arg(uchar(address.at(i)), 2, 16, QLatin1Char('0')).toUpper();
    return bytes.join('-');
}

bool Elegible(const TAdaptadorRed &a)
{
    return a.Activo && !a.Loopback;
}

} // namespace

std::vector<TAdaptadorRed> AdaptadoresRed()
{
    std::vector<TAdaptadorRed> adapters;
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0)
        return adapters;
    for (ifaddrs *ifa = list; ifa; ifa = ifa->ifa_next) {
        const QString name = QString::fromLocal8Bit(ifa->ifa_name);
        // getifaddrs returns an entry per address, so one adapter can appear several times;
        // entries with the same name are merged into one record.
        auto it = std::find_if(adapters.begin(), adapters.end(),
                               [&name](const TAdaptadorRed &a) { return a.Nombre == name; });
        if (it == adapters.end()) {
            TAdaptadorRed a;
            a.Nombre = name;
            a.Activo = (ifa->ifa_flags & IFF_UP) != 0;
            a.Loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
            adapters.push_back(a);
            // push_back may move the vector's storage, so the iterator is taken again.
            it = adapters.end() - 1;
        }
        // An entry may carry no address; its name and flags are recorded all the same.
        if (!ifa->ifa_addr)
            continue;
        // The first IPv4 address of an adapter is kept and later ones are ignored.
        if (ifa->ifa_addr->sa_family == AF_INET && it->IPv4.isEmpty()) {
            char text[INET_ADDRSTRLEN] = {};
            const auto *in = reinterpret_cast<const sockaddr_in *>(ifa->ifa_addr);
            if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text))
                it->IPv4 = QString::fromLatin1(text);
        } else if (ifa->ifa_addr->sa_family == AF_PACKET) {
            const auto *ll = reinterpret_cast<const sockaddr_ll *>(ifa->ifa_addr);
            if (ll->sll_halen == 6)
                it->Hardware = QByteArray(reinterpret_cast<const char *>(ll->sll_addr), 6);
        }
    }
    ::freeifaddrs(list);
    return adapters;
}

QString EligeIP(const std::vector<TAdaptadorRed> &Adaptadores)
{
    for (const TAdaptadorRed &a : Adaptadores)
        if (Elegible(a) && !a.IPv4.isEmpty())
            return a.IPv4;
    return QString::fromUtf8(kSinIP);
}

QString EligeMAC(const std::vector<TAdaptadorRed> &Adaptadores)
{
    // The adapter of the IP address first, then the others that are up.
    std::vector<const TAdaptadorRed *> order;
    for (const TAdaptadorRed &a : Adaptadores)
        if (Elegible(a) && !a.IPv4.isEmpty()) {
            // The pointers refer to elements of Adaptadores, which stays unchanged while they are
            // in use.
            order.push_back(&a);
            break;
        }
    for (const TAdaptadorRed &a : Adaptadores)
        if (Elegible(a) && std::find(order.begin(), order.end(), &a) == order.end())
            order.push_back(&a);
    QString result;
    for (const TAdaptadorRed *a : order) {
        if (a->Hardware.size() != 6)
            continue;
        // Stored before the zero test, so an all-zero address remains as the fallback when no
        // later adapter offers a better one.
        result = TextoMAC(a->Hardware);
        if (a->Hardware.count('\0') != 6)
            break;
    }
    return result;
}

QString GetLocalIP()
{
    return EligeIP(AdaptadoresRed());
}

QString GetMACAddress()
{
    return EligeMAC(AdaptadoresRed());
}
