/*
 * Talks to the UDisks2 service through libdbus, either to ping it or to fetch all its objects, and
 * copies the answer into standard containers. Each request opens its own private connection, sends
 * one message and waits for the reply; owning wrappers then release everything, so no state is
 * kept between requests. The reply's signature is checked once before it is walked, and the nested
 * readers rely on that check instead of testing key types again. Errors that libdbus reports pass
 * through BusError and reach the caller as std::runtime_error.
 */
#include <dbus/dbus.h>
#include <fmt/format.h>

#include <memory>
#include <stdexcept>

#include "host/sd_card/sd_card_info.hpp"

// The Linux disk listing: one call to the UDisks2 object manager.
namespace hotspot::sd_card_info {
namespace {

// Owns a DBusError and turns a set one into an exception.
class BusError {
  public:
    // libdbus requires an initialised error before it may be passed to a call. Copying is
    // forbidden below because two owners would free the same message text.
    BusError() : error_{} { dbus_error_init(&error_); }
    ~BusError() { dbus_error_free(&error_); }
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;

    DBusError* get() { return &error_; }
    // `what` says which step failed; the bus's own message and error name follow it. Does nothing
    // when no error is set, so it can stand after every call.
    void throw_if_set(const std::string& what) {
        if (dbus_error_is_set(&error_)) {
            throw std::runtime_error(fmt::format("{}: {} ({})", what, error_.message, error_.name));
        }
    }

  private:
    DBusError error_;
};

struct ConnectionCloser {
    void operator()(DBusConnection* connection) const {
        // libdbus wants a private connection closed before its last reference is dropped; a shared
        // one must not be closed this way.
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
    }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionCloser>;

struct MessageUnref {
    void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// A private connection of our own, closed after the query, so that nothing
// is shared with other users of libdbus in the process.
Connection connect(const std::optional<std::string>& address) {
    BusError error;
    // Opening by address only makes the connection, while dbus_bus_get_private() also registers
    // with the bus. That is why the registration below is needed for a given address alone.
    DBusConnection* raw = address ? dbus_connection_open_private(address->c_str(), error.get())
                                  : dbus_bus_get_private(DBUS_BUS_SYSTEM, error.get());
    error.throw_if_set("Cannot connect to the system bus");
    // Ownership is taken before the next step that can throw, so a failed registration still
    // closes the connection.
    Connection connection(raw);
    // A bus that goes away must end the query, not the program.
    dbus_connection_set_exit_on_disconnect(raw, FALSE);
    if (address && !dbus_bus_register(raw, error.get())) {
        error.throw_if_set("Cannot register on the bus at " + *address);
    }
    return connection;
}

// Widens every unsigned type to std::uint64_t and every signed one to std::int64_t, so readers
// need to ask for just one type of each kind. A 32-bit 7 and a 64-bit 7 both arrive as the same
// std::uint64_t.
PropertyValue read_basic(DBusMessageIter* iter) {
    const int type = dbus_message_iter_get_arg_type(iter);
    DBusBasicValue value;
    switch (type) {
        case DBUS_TYPE_STRING:
        case DBUS_TYPE_OBJECT_PATH:
        case DBUS_TYPE_SIGNATURE:
            dbus_message_iter_get_basic(iter, &value);
            // The text belongs to the message, so it is copied before the reply is freed.
            return std::string(value.str);
        case DBUS_TYPE_BOOLEAN:
            dbus_message_iter_get_basic(iter, &value);
            // The comparison makes a real bool; libdbus stores a wider integer, which would not
            // pick the variant's bool alternative.
            return value.bool_val != 0;
        case DBUS_TYPE_BYTE:
            dbus_message_iter_get_basic(iter, &value);
            return std::uint64_t{value.byt};
        case DBUS_TYPE_UINT16:
            dbus_message_iter_get_basic(iter, &value);
            return std::uint64_t{value.u16};
        case DBUS_TYPE_UINT32:
            dbus_message_iter_get_basic(iter, &value);
            return std::uint64_t{value.u32};
        case DBUS_TYPE_UINT64:
            dbus_message_iter_get_basic(iter, &value);
            return std::uint64_t{value.u64};
        case DBUS_TYPE_INT16:
            dbus_message_iter_get_basic(iter, &value);
            return std::int64_t{value.i16};
        case DBUS_TYPE_INT32:
            dbus_message_iter_get_basic(iter, &value);
            return std::int64_t{value.i32};
        case DBUS_TYPE_INT64:
            dbus_message_iter_get_basic(iter, &value);
            return std::int64_t{value.i64};
        case DBUS_TYPE_DOUBLE:
            dbus_message_iter_get_basic(iter, &value);
            return value.dbl;
        default:
            // The monostate matches no type a reader asks for, so such a property counts as
            // absent.
            return std::monostate{};
    }
}

// A variant's value. Byte arrays (device paths) become strings; other
// containers are of no use here.
PropertyValue read_variant(DBusMessageIter* variant) {
    DBusMessageIter inner;
    dbus_message_iter_recurse(variant, &inner);
    if (dbus_message_iter_get_arg_type(&inner) != DBUS_TYPE_ARRAY) {
        return read_basic(&inner);
    }
    // The element type is tested before the block read, which works only for arrays of fixed-size
    // elements.
    if (dbus_message_iter_get_element_type(&inner) != DBUS_TYPE_BYTE) {
        return std::monostate{};
    }
    DBusMessageIter bytes;
    dbus_message_iter_recurse(&inner, &bytes);
    const char* data = nullptr;
    int length = 0;
    dbus_message_iter_get_fixed_array(&bytes, &data, &length);
    // The length is given explicitly, so NUL bytes are kept, including the one that closes a
    // device path; linux_block_records() removes it.
    return std::string(data, static_cast<std::size_t>(length));
}

// Walks the entries of an array of dict entries {key, value}.
template <typename OnEntry>
void for_each_entry(DBusMessageIter* array, OnEntry on_entry) {
    DBusMessageIter entries;
    dbus_message_iter_recurse(array, &entries);
    // An empty array shows no dict entry at its start, so the loop body does not run.
    while (dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_DICT_ENTRY) {
        DBusMessageIter entry;
        dbus_message_iter_recurse(&entries, &entry);
        // The key is read as a C string, which holds for strings and object paths alone. The
        // signature check in read_managed_objects() guarantees one of these at each level.
        const char* key = nullptr;
        dbus_message_iter_get_basic(&entry, &key);
        // Moves from the key to the value, so `on_entry` receives an iterator that already stands
        // on the value.
        dbus_message_iter_next(&entry);
        on_entry(std::string(key), &entry);
        dbus_message_iter_next(&entries);
    }
}

// GetManagedObjects answers a{oa{sa{sv}}}: object path, interface name,
// property name, value.
ManagedObjects read_managed_objects(DBusMessage* reply) {
    DBusMessageIter top;
    // A reply of any other shape stops here, before an iterator could read a number as a string
    // pointer.
    if (!dbus_message_has_signature(reply, "a{oa{sa{sv}}}") ||
        !dbus_message_iter_init(reply, &top)) {
        throw std::runtime_error(
            fmt::format("Unexpected answer from UDisks2: {}", dbus_message_get_signature(reply)));
    }
    ManagedObjects objects;
    for_each_entry(&top, [&](const std::string& path, DBusMessageIter* interfaces) {
        // The reference stays good during the inner walk, as `objects` grows only when the next
        // path begins.
        Interfaces& object = objects.emplace_back(path, Interfaces{}).second;
        for_each_entry(interfaces, [&](const std::string& name, DBusMessageIter* properties) {
            // Creates the interface even when it has no properties, so its presence is still
            // recorded.
            Properties& props = object[name];
            for_each_entry(properties, [&](const std::string& key, DBusMessageIter* value) {
                props[key] = read_variant(value);
            });
        });
    });
    return objects;
}

// Long enough for the bus to start the service; a build should not wait
// longer to learn that it cannot reach it.
constexpr int kPingTimeoutMs = 10000;

}  // namespace

void ping_udisks(const std::optional<std::string>& bus_address) {
    Connection connection = connect(bus_address);
    Message call(dbus_message_new_method_call("org.freedesktop.UDisks2", "/org/freedesktop/UDisks2",
                                              "org.freedesktop.DBus.Peer", "Ping"));
    if (!call) {
        throw std::bad_alloc();
    }
    BusError error;
    Message reply(dbus_connection_send_with_reply_and_block(connection.get(), call.get(),
                                                            kPingTimeoutMs, error.get()));
    // Only the error matters, as a ping's reply carries no data. An error sent back by the bus is
    // set here just like a timeout.
    error.throw_if_set("UDisks2 does not answer");
}

ManagedObjects get_managed_objects(const std::optional<std::string>& bus_address) {
    Connection connection = connect(bus_address);
    Message call(dbus_message_new_method_call("org.freedesktop.UDisks2", "/org/freedesktop/UDisks2",
                                              "org.freedesktop.DBus.ObjectManager",
                                              "GetManagedObjects"));
    if (!call) {
        throw std::bad_alloc();
    }
    BusError error;
    // No time limit of our own: the bus's default applies.
    Message reply(dbus_connection_send_with_reply_and_block(connection.get(), call.get(),
                                                            DBUS_TIMEOUT_USE_DEFAULT, error.get()));
    // Must come before the reply is read: with an error set, libdbus returns a null reply.
    error.throw_if_set("Cannot list the disks of UDisks2");
    // The result holds copies only, so it outlives the reply and the connection, which are
    // released on return.
    return read_managed_objects(reply.get());
}

}  // namespace hotspot::sd_card_info
