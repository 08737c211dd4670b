# A stand-in bluetoothd for the BlueZ plug-in's tests: python-dbusmock's bluez5 template plus one
# adapter and three LE sensors with the GATT objects BlueZ shows for them (a heart-rate monitor,
# a cycling-power meter and a fitness-machine trainer). Loaded with
#   python3 -m dbusmock --system --template bluez_standin.py
# The test drives it through org.bluez.Mock: Reset, SetPowered, RefuseDiscovery, Notify, Drop,
# SetRssi.

import dbus

from dbusmock import OBJECT_MANAGER_IFACE, mockobject
from dbusmock.templates import bluez5
# dbusmock reads BUS_NAME, MAIN_OBJ, SYSTEM_BUS and IS_OBJECT_MANAGER from the template module.
from dbusmock.templates.bluez5 import (ADAPTER_IFACE, BLUEZ_MOCK_IFACE, DEVICE_IFACE, BUS_NAME,  # noqa: F401
                                       MAIN_OBJ, SYSTEM_BUS, IS_OBJECT_MANAGER)

SERVICE_IFACE = 'org.bluez.GattService1'
CHAR_IFACE = 'org.bluez.GattCharacteristic1'
DESC_IFACE = 'org.bluez.GattDescriptor1'
GATT_MANAGER_IFACE = 'org.bluez.GattManager1'
ADAPTER = 'hci0'
ADAPTER_PATH = '/org/bluez/' + ADAPTER
CCCD = '00002902-0000-1000-8000-00805f9b34fb'

# address, name, signal strength, service, measurement
SENSORS = [
    ('C0:11:22:33:44:01', 'Pulse Strap', -61, 0x180D, 0x2A37),
    ('C0:11:22:33:44:02', 'Crank Meter', -70, 0x1818, 0x2A63),
    ('C0:11:22:33:44:03', 'Smart Trainer', -55, 0x1826, 0x2AD2),
]


def uuid16(value):
    return f'0000{value:04x}-0000-1000-8000-00805f9b34fb'


def device_path(address):
    return ADAPTER_PATH + '/dev_' + address.replace(':', '_').upper()


def emit_changed(obj, iface, changed):
    obj.EmitSignal(dbus.PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as', [iface, changed, []])


def set_props(obj, iface, changed):
    for name, value in changed.items():
        obj.props[iface][name] = value
    emit_changed(obj, iface, changed)


def add_object(path, iface, props, methods):
    manager = mockobject.objects['/']
    manager.AddObject(path, iface, props, methods)
    manager.EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesAdded', 'oa{sa{sv}}',
                       [dbus.ObjectPath(path), {iface: props}])


def remove_object(path, iface):
    manager = mockobject.objects['/']
    manager.RemoveObject(path)
    manager.EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesRemoved', 'oas', [dbus.ObjectPath(path), [iface]])


@dbus.service.method(CHAR_IFACE, in_signature='a{sv}', out_signature='ay')
def ReadValue(obj, _options):
    return obj.props[obj.gatt_iface]['Value']


@dbus.service.method(CHAR_IFACE, in_signature='aya{sv}', out_signature='')
def WriteValue(obj, value, _options):
    obj.props[obj.gatt_iface]['Value'] = dbus.Array(value, signature='y')


@dbus.service.method(CHAR_IFACE, in_signature='', out_signature='')
def StartNotify(obj):
    set_props(obj, CHAR_IFACE, {'Notifying': dbus.Boolean(True, variant_level=1)})


@dbus.service.method(CHAR_IFACE, in_signature='', out_signature='')
def StopNotify(obj):
    set_props(obj, CHAR_IFACE, {'Notifying': dbus.Boolean(False, variant_level=1)})


def link_down(device):
    '''What BlueZ shows when a link ends: no notifications, services unresolved, not connected.'''
    for path, obj in list(mockobject.objects.items()):
        if path.startswith(device.path + '/') and CHAR_IFACE in obj.props:
            if obj.props[CHAR_IFACE]['Notifying']:
                set_props(obj, CHAR_IFACE, {'Notifying': dbus.Boolean(False, variant_level=1)})
    if device.connected:
        device.connected = False
        set_props(device, DEVICE_IFACE, {'ServicesResolved': dbus.Boolean(False, variant_level=1)})
        set_props(device, DEVICE_IFACE, {'Connected': dbus.Boolean(False, variant_level=1)})


@dbus.service.method(DEVICE_IFACE, in_signature='', out_signature='')
def Connect(device):
    adapter = mockobject.objects[ADAPTER_PATH]
    if not adapter.props[ADAPTER_IFACE]['Powered']:
        raise dbus.exceptions.DBusException('Resource Not Ready', name='org.bluez.Error.NotReady')
    if not device.reachable:
        raise dbus.exceptions.DBusException('Page Timeout', name='org.bluez.Error.Failed')
    if device.connected:
        raise dbus.exceptions.DBusException('Already Connected', name='org.bluez.Error.AlreadyConnected')
    device.connected = True
    set_props(device, DEVICE_IFACE, {'Connected': dbus.Boolean(True, variant_level=1)})
    set_props(device, DEVICE_IFACE, {'ServicesResolved': dbus.Boolean(True, variant_level=1)})


@dbus.service.method(DEVICE_IFACE, in_signature='', out_signature='')
def Disconnect(device):
    link_down(device)


@dbus.service.method(ADAPTER_IFACE, in_signature='', out_signature='')
def StartDiscovery(adapter):
    if adapter.refuse_discovery:
        raise dbus.exceptions.DBusException('Resource Not Ready', name='org.bluez.Error.NotReady')
    bluez5.StartDiscovery(adapter)


def add_sensor(address, name, rssi, service, measurement):
    path = device_path(address)
    props = {
        'Address': dbus.String(address, variant_level=1),
        'AddressType': dbus.String('random', variant_level=1),
        'Name': dbus.String(name, variant_level=1),
        'Alias': dbus.String(name, variant_level=1),
        'Class': dbus.UInt32(0, variant_level=1),
        'Appearance': dbus.UInt16(0, variant_level=1),
        'Icon': dbus.String('', variant_level=1),
        'UUIDs': dbus.Array([uuid16(service)], signature='s', variant_level=1),
        'Paired': dbus.Boolean(False, variant_level=1),
        'Connected': dbus.Boolean(False, variant_level=1),
        'Trusted': dbus.Boolean(False, variant_level=1),
        'Blocked': dbus.Boolean(False, variant_level=1),
        'LegacyPairing': dbus.Boolean(False, variant_level=1),
        'Adapter': dbus.ObjectPath(ADAPTER_PATH, variant_level=1),
        'RSSI': dbus.Int16(rssi, variant_level=1),
        'ServicesResolved': dbus.Boolean(False, variant_level=1),
        'ManufacturerData': dbus.Dictionary({}, signature='qv', variant_level=1),
        'ServiceData': dbus.Dictionary({}, signature='sv', variant_level=1),
    }
    add_object(path, DEVICE_IFACE, props, [
        ('Connect', '', '', Connect),
        ('Disconnect', '', '', Disconnect),
        ('ConnectProfile', 's', '', ''),
        ('DisconnectProfile', 's', '', ''),
        ('Pair', '', '', ''),
        ('CancelPairing', '', '', ''),
    ])
    device = mockobject.objects[path]
    device.connected = False
    device.reachable = True

    service_path = path + '/service000a'
    add_object(service_path, SERVICE_IFACE, {
        'UUID': dbus.String(uuid16(service), variant_level=1),
        'Device': dbus.ObjectPath(path, variant_level=1),
        'Primary': dbus.Boolean(True, variant_level=1),
        'Includes': dbus.Array([], signature='o', variant_level=1),
    }, [])

    char_path = service_path + '/char000b'
    add_object(char_path, CHAR_IFACE, {
        'UUID': dbus.String(uuid16(measurement), variant_level=1),
        'Service': dbus.ObjectPath(service_path, variant_level=1),
        'Value': dbus.Array([], signature='y', variant_level=1),
        'Notifying': dbus.Boolean(False, variant_level=1),
        'Flags': dbus.Array(['notify'], signature='s', variant_level=1),
    }, [
        ('ReadValue', 'a{sv}', 'ay', ReadValue),
        ('WriteValue', 'aya{sv}', '', WriteValue),
        ('StartNotify', '', '', StartNotify),
        ('StopNotify', '', '', StopNotify),
    ])
    mockobject.objects[char_path].gatt_iface = CHAR_IFACE

    desc_path = char_path + '/desc000d'
    add_object(desc_path, DESC_IFACE, {
        'UUID': dbus.String(CCCD, variant_level=1),
        'Characteristic': dbus.ObjectPath(char_path, variant_level=1),
        'Value': dbus.Array([dbus.Byte(0), dbus.Byte(0)], signature='y', variant_level=1),
        'Flags': dbus.Array(['read', 'write'], signature='s', variant_level=1),
    }, [
        ('ReadValue', 'a{sv}', 'ay', ReadValue),
        ('WriteValue', 'aya{sv}', '', WriteValue),
    ])
    mockobject.objects[desc_path].gatt_iface = DESC_IFACE


def sensor(address):
    path = device_path(address)
    if path not in mockobject.objects:
        raise dbus.exceptions.DBusException('no sensor ' + address, name=BLUEZ_MOCK_IFACE + '.NoSuchDevice')
    return mockobject.objects[path]


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='b', out_signature='')
def Reset(self, powered):
    '''One adapter with the three sensors, nothing connected.'''
    for path in sorted(mockobject.objects, reverse=True):
        if path.startswith(ADAPTER_PATH + '/'):
            obj = mockobject.objects[path]
            remove_object(path, next(iter(obj.props)))
    if ADAPTER_PATH in mockobject.objects:
        remove_object(ADAPTER_PATH, ADAPTER_IFACE)
    bluez5.AddAdapter(self, ADAPTER, 'cadro-test')
    adapter = mockobject.objects[ADAPTER_PATH]
    adapter.props[ADAPTER_IFACE]['Powered'] = dbus.Boolean(powered, variant_level=1)
    adapter.refuse_discovery = False
    adapter.AddMethod(ADAPTER_IFACE, 'StartDiscovery', '', '', StartDiscovery)
    adapter.AddMethods(GATT_MANAGER_IFACE, [
        ('RegisterApplication', 'oa{sv}', '', ''),
        ('UnregisterApplication', 'o', '', ''),
    ])
    for entry in SENSORS:
        add_sensor(*entry)


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='b', out_signature='')
def SetPowered(_self, powered):
    '''The radio switched on or off: switching off ends every link and the discovery.'''
    adapter = mockobject.objects[ADAPTER_PATH]
    if not powered:
        for path, obj in list(mockobject.objects.items()):
            if path.startswith(ADAPTER_PATH + '/dev_') and DEVICE_IFACE in obj.props:
                link_down(obj)
        if adapter.props[ADAPTER_IFACE]['Discovering']:
            set_props(adapter, ADAPTER_IFACE, {'Discovering': dbus.Boolean(False, variant_level=1)})
    set_props(adapter, ADAPTER_IFACE, {'Powered': dbus.Boolean(powered, variant_level=1)})


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='b', out_signature='')
def RefuseDiscovery(_self, refuse):
    mockobject.objects[ADAPTER_PATH].refuse_discovery = refuse


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='sb', out_signature='')
def Drop(_self, address, reachable):
    '''The sensor's link is lost; `reachable` says whether it answers the next connect.'''
    device = sensor(address)
    device.reachable = reachable
    link_down(device)


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='sn', out_signature='')
def SetRssi(_self, address, rssi):
    set_props(sensor(address), DEVICE_IFACE, {'RSSI': dbus.Int16(rssi, variant_level=1)})


@dbus.service.method(BLUEZ_MOCK_IFACE, in_signature='say', out_signature='b')
def Notify(_self, address, value):
    '''A measurement notification; true when the plug-in had subscribed and it went out.'''
    char = mockobject.objects[device_path(address) + '/service000a/char000b']
    if not sensor(address).connected or not char.props[CHAR_IFACE]['Notifying']:
        return False
    set_props(char, CHAR_IFACE, {'Value': dbus.Array(value, signature='y', variant_level=1)})
    return True


def load(mock, parameters):
    # The org.bluez.Mock methods above join the template's by their decorators.
    bluez5.load(mock, parameters)
