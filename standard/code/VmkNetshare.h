// The workstation's network identity for the activity log: its IPv4 address and the hardware
// address of its network adapter, read from the system's interface list (getifaddrs).
//
// The adapter is the first one that is up, is not a loopback and has an IPv4 address. Its
// hardware address comes first; when it reads as all zeros (a virtual adapter), the other
// adapters that are up follow in the system's order. Neither function throws: the address is
// read afresh on every call.
#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

// One adapter as the system lists it.
struct TAdaptadorRed {
    QString Nombre;
    bool Activo = false; // up
    bool Loopback = false;
    QString IPv4;        // dotted, empty without one
    QByteArray Hardware; // the hardware address, empty when the adapter has none
};

// The adapters in the system's order.
std::vector<TAdaptadorRed> AdaptadoresRed();

// The address of the first adapter that is up, not a loopback and has an IPv4 address; the
// text "Error al obtener la IP de la PC" when there is none.
QString EligeIP(const std::vector<TAdaptadorRed> &Adaptadores);
// Six bytes as "00-1A-2B-3C-4D-5E": that adapter's hardware address, or the first one that is
// not all zeros among the adapters that are up; "00-00-00-00-00-00" when every one read is all
// zeros; empty when none can be read.
QString EligeMAC(const std::vector<TAdaptadorRed> &Adaptadores);

QString GetLocalIP();
QString GetMACAddress();
