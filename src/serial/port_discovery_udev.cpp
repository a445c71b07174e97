// Every libudev call of port discovery lives here.
#include <libudev.h>
#include <stdlib.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include "serial/port_discovery.h"

namespace {

struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
    void operator()(udev_hwdb* h) const { udev_hwdb_unref(h); }
};
template <class T>
using Owned = std::unique_ptr<T, UdevDeleter>;

std::string Text(const char* value)
{
    return value != nullptr ? std::string(value) : std::string();
}

std::string Property(udev_device* device, const char* key)
{
    return Text(udev_device_get_property_value(device, key));
}

std::string Attribute(udev_device* device, const char* key)
{
    std::string value = Text(udev_device_get_sysattr_value(device, key));
    while (!value.empty() && (value.back() == '\n' || value.back() == ' '))
        value.pop_back();
    return value;
}

std::uint16_t HexId(const std::string& text)
{
    char* end = nullptr;
    unsigned long value = std::strtoul(text.c_str(), &end, 16);
    return text.empty() || *end != '\0' || value > 0xFFFF ? 0 : static_cast<std::uint16_t>(value);
}

// "%02x" style escapes of ID_VENDOR_ENC and the like back to their characters.
std::string Unescape(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            char digits[3] = {text[i + 2], text[i + 3], '\0'};
            out += static_cast<char>(std::strtoul(digits, nullptr, 16));
            i += 3;
        } else {
            out += text[i];
        }
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

void FirstOf(std::string& field, std::initializer_list<std::string> candidates)
{
    if (!field.empty())
        return;
    for (const std::string& c : candidates) {
        if (!c.empty()) {
            field = c;
            return;
        }
    }
}

// The hardware database's names, for adapters that do not give their own.
void FromHardwareDatabase(udev* context, PortInfo& info, std::string& vendorName,
                          std::string& modelName)
{
    Owned<udev_hwdb> hwdb(udev_hwdb_new(context));
    if (!hwdb)
        return;
    char modalias[32];
    std::snprintf(modalias, sizeof modalias, "usb:v%04Xp%04X*", info.vendorId, info.productId);
    udev_list_entry* entry = udev_hwdb_get_properties_list_entry(hwdb.get(), modalias, 0);
    for (; entry != nullptr; entry = udev_list_entry_get_next(entry)) {
        const std::string_view key = udev_list_entry_get_name(entry);
        if (key == "ID_VENDOR_FROM_DATABASE")
            vendorName = Text(udev_list_entry_get_value(entry));
        else if (key == "ID_MODEL_FROM_DATABASE")
            modelName = Text(udev_list_entry_get_value(entry));
    }
}

}  // namespace

void DescribeFromUdev(const std::string& ttyClass, const std::string& name, PortInfo& info)
{
    // udev speaks only of the real /sys; a scratch tree of the tests has nothing to ask it.
    char* resolved = realpath((ttyClass + "/" + name).c_str(), nullptr);
    if (resolved == nullptr)
        return;
    const std::string syspath = resolved;
    free(resolved);
    if (syspath.rfind("/sys/", 0) != 0)
        return;

    Owned<udev> context(udev_new());
    if (!context)
        return;
    Owned<udev_device> tty(udev_device_new_from_syspath(context.get(), syspath.c_str()));
    if (!tty)
        return;

    // The port's own device: a USB serial port, a USB interface, a platform UART.
    if (udev_device* port = udev_device_get_parent(tty.get()))
        info.driver = Text(udev_device_get_driver(port));
    FirstOf(info.driver, {Property(tty.get(), "ID_USB_DRIVER")});

    // Attributes of the USB device come from sysfs and need no udev daemon; the properties of
    // its database need one, and fill what the attributes lack.
    if (udev_device* usb =
            udev_device_get_parent_with_subsystem_devtype(tty.get(), "usb", "usb_device")) {
        info.vendorId = HexId(Attribute(usb, "idVendor"));
        info.productId = HexId(Attribute(usb, "idProduct"));
        info.manufacturer = Attribute(usb, "manufacturer");
        info.product = Attribute(usb, "product");
        info.serial = Attribute(usb, "serial");
    }
    if (info.vendorId == 0)
        info.vendorId = HexId(Property(tty.get(), "ID_VENDOR_ID"));
    if (info.productId == 0)
        info.productId = HexId(Property(tty.get(), "ID_MODEL_ID"));
    std::string vendorName = Property(tty.get(), "ID_VENDOR_FROM_DATABASE");
    std::string modelName = Property(tty.get(), "ID_MODEL_FROM_DATABASE");
    if (info.vendorId != 0 && (vendorName.empty() || modelName.empty()))
        FromHardwareDatabase(context.get(), info, vendorName, modelName);
    FirstOf(info.manufacturer, {Unescape(Property(tty.get(), "ID_VENDOR_ENC")), vendorName});
    FirstOf(info.product, {Unescape(Property(tty.get(), "ID_MODEL_ENC")), modelName});
    FirstOf(info.serial, {Property(tty.get(), "ID_SERIAL_SHORT")});

    // udev's own links, when its daemon made them.
    for (udev_list_entry* link = udev_device_get_devlinks_list_entry(tty.get()); link != nullptr;
         link = udev_list_entry_get_next(link)) {
        const std::string path = Text(udev_list_entry_get_name(link));
        if (path.rfind("/dev/serial/by-id/", 0) == 0) {
            info.byIdPath = path;
            break;
        }
    }
}
