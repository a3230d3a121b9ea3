#import "virtualization/macos/vm_configuration.h"

#include <cstddef>
#include <filesystem>
#include <span>

#include "common/durable_file.hpp"
#include "virtualization/create_arguments.hpp"
#import "virtualization/macos/tarnel_vm.h"

namespace tarnel::vz::macos {
namespace {

common::Error framework_failure(NSError* error) {
  return common::Error(TarnelDescribeError(error).UTF8String);
}

bool exists(NSURL* file) { return [[NSFileManager defaultManager] fileExistsAtPath:file.path]; }

// Written as the daemon writes its files: atomically, synced and private to the user (0600).
common::Result<void> write_private(NSURL* file, NSData* bytes) {
  return common::replace_file(
      std::filesystem::path(file.path.UTF8String),
      std::span<const std::byte>(static_cast<const std::byte*>(bytes.bytes), bytes.length));
}

NSString* text(const std::string& bytes) {
  return [[NSString alloc] initWithBytes:bytes.data()
                                  length:bytes.size()
                                encoding:NSUTF8StringEncoding];
}

// The variable store is created on the first start and kept, so that the guest's boot entries
// survive.
common::Result<VZEFIBootLoader*> boot_loader(NSURL* store_file) {
  VZEFIVariableStore* store = nil;
  if (exists(store_file)) {
    store = [[VZEFIVariableStore alloc] initWithURL:store_file];
  } else {
    NSError* error = nil;
    store = [[VZEFIVariableStore alloc] initCreatingVariableStoreAtURL:store_file
                                                               options:0
                                                                 error:&error];
    if (store == nil) return std::unexpected(framework_failure(error));
  }
  VZEFIBootLoader* loader = [[VZEFIBootLoader alloc] init];
  loader.variableStore = store;
  return loader;
}

// The guest sees the same machine on every boot.
common::Result<VZGenericPlatformConfiguration*> platform_configuration(NSURL* identifier_file) {
  VZGenericMachineIdentifier* identifier = nil;
  if (exists(identifier_file)) {
    NSData* data = [NSData dataWithContentsOfURL:identifier_file];
    if (data != nil)
      identifier = [[VZGenericMachineIdentifier alloc] initWithDataRepresentation:data];
    if (identifier == nil) return common::fail("Cannot read the persisted machine identifier");
  } else {
    identifier = [[VZGenericMachineIdentifier alloc] init];
    if (auto written = write_private(identifier_file, identifier.dataRepresentation); !written) {
      return std::unexpected(written.error());
    }
  }
  VZGenericPlatformConfiguration* platform = [[VZGenericPlatformConfiguration alloc] init];
  platform.machineIdentifier = identifier;
  return platform;
}

common::Result<VZVirtioBlockDeviceConfiguration*> block_device(NSURL* image, BOOL read_only) {
  NSError* error = nil;
  VZDiskImageStorageDeviceAttachment* attachment =
      [[VZDiskImageStorageDeviceAttachment alloc] initWithURL:image
                                                     readOnly:read_only
                                                  cachingMode:VZDiskImageCachingModeAutomatic
                                          synchronizationMode:VZDiskImageSynchronizationModeFull
                                                        error:&error];
  if (attachment == nil) return std::unexpected(framework_failure(error));
  return [[VZVirtioBlockDeviceConfiguration alloc] initWithAttachment:attachment];
}

common::Result<VZVirtioNetworkDeviceConfiguration*> network_device(NSString* mac_address) {
  VZMACAddress* address =
      mac_address == nil ? nil : [[VZMACAddress alloc] initWithString:mac_address];
  if (address == nil) return common::fail("Invalid persisted MAC address");
  VZVirtioNetworkDeviceConfiguration* device = [[VZVirtioNetworkDeviceConfiguration alloc] init];
  device.MACAddress = address;
  device.attachment = [[VZNATNetworkDeviceAttachment alloc] init];
  return device;
}

// One device for all shared roots, each a directory named after the last component of its
// guest path; the guest mounts the device once.
common::Result<VZVirtioFileSystemDeviceConfiguration*> shares_device(
    std::string_view shared_roots) {
  auto roots = parse_shared_roots(shared_roots);
  if (!roots) return std::unexpected(roots.error());
  NSMutableDictionary<NSString*, VZSharedDirectory*>* directories =
      [NSMutableDictionary dictionary];
  for (const auto& [name, source] : *roots) {
    NSURL* url = [NSURL fileURLWithPath:text(source.string())];
    [directories setObject:[[VZSharedDirectory alloc] initWithURL:url readOnly:NO]
                    forKey:text(name)];
  }
  VZVirtioFileSystemDeviceConfiguration* device =
      [[VZVirtioFileSystemDeviceConfiguration alloc] initWithTag:@"tarnel"];
  device.share = [[VZMultipleDirectoryShare alloc] initWithDirectories:directories];
  return device;
}

// The console's output accumulates across runs; nothing is ever typed into it.
common::Result<VZVirtioConsoleDeviceSerialPortConfiguration*> serial_console(NSURL* log_file) {
  if (!exists(log_file)) {
    if (auto written = write_private(log_file, [NSData data]); !written) {
      return std::unexpected(written.error());
    }
  }
  NSError* error = nil;
  NSFileHandle* log = [NSFileHandle fileHandleForWritingToURL:log_file error:&error];
  if (log == nil || ![log seekToEndReturningOffset:nil error:&error]) {
    return std::unexpected(framework_failure(error));
  }
  VZVirtioConsoleDeviceSerialPortConfiguration* console =
      [[VZVirtioConsoleDeviceSerialPortConfiguration alloc] init];
  console.attachment = [[VZFileHandleSerialPortAttachment alloc] initWithFileHandleForReading:nil
                                                                         fileHandleForWriting:log];
  return console;
}

}  // namespace

common::Result<VZVirtualMachineConfiguration*> make_configuration(NSString* directory,
                                                                  std::uint32_t cpu_count,
                                                                  std::uint64_t memory_bytes,
                                                                  NSString* mac_address,
                                                                  std::string_view shared_roots) {
  NSURL* root = [NSURL fileURLWithPath:directory isDirectory:YES];
  auto file = [root](NSString* name) { return [root URLByAppendingPathComponent:name]; };

  VZVirtualMachineConfiguration* configuration = [[VZVirtualMachineConfiguration alloc] init];
  configuration.CPUCount = cpu_count;
  configuration.memorySize = memory_bytes;

  auto loader = boot_loader(file(@"efi-store.bin"));
  if (!loader) return std::unexpected(loader.error());
  configuration.bootLoader = *loader;

  auto machine = platform_configuration(file(@"machine-id.bin"));
  if (!machine) return std::unexpected(machine.error());
  configuration.platform = *machine;

  // The guest finds them as /dev/vda and /dev/vdb, in this order.
  auto disk = block_device(file(@"disk.raw"), NO);
  if (!disk) return std::unexpected(disk.error());
  auto seed = block_device(file(@"seed.iso"), YES);
  if (!seed) return std::unexpected(seed.error());
  configuration.storageDevices = @[ *disk, *seed ];

  auto network = network_device(mac_address);
  if (!network) return std::unexpected(network.error());
  configuration.networkDevices = @[ *network ];

  configuration.socketDevices = @[ [[VZVirtioSocketDeviceConfiguration alloc] init] ];

  auto shares = shares_device(shared_roots);
  if (!shares) return std::unexpected(shares.error());
  configuration.directorySharingDevices = @[ *shares ];

  configuration.entropyDevices = @[ [[VZVirtioEntropyDeviceConfiguration alloc] init] ];

  auto console = serial_console(file(@"serial.log"));
  if (!console) return std::unexpected(console.error());
  configuration.serialPorts = @[ *console ];

  // Also where CPU or memory beyond what this host allows is refused.
  NSError* error = nil;
  if (![configuration validateWithError:&error]) return std::unexpected(framework_failure(error));
  return configuration;
}

}  // namespace tarnel::vz::macos
