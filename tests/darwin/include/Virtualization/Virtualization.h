// Stand-in for Apple's Virtualization framework headers (macOS 13 SDK), for a syntax-only check
// of the macOS sources on other systems: exactly the classes, properties and selectors those
// sources use, as Apple documents them, including the initialisers Apple marks unavailable.
#pragma once

#import <Foundation/Foundation.h>

typedef NS_ENUM(NSInteger, VZVirtualMachineState) {
  VZVirtualMachineStateStopped = 0,
  VZVirtualMachineStateRunning = 1,
  VZVirtualMachineStatePaused = 2,
  VZVirtualMachineStateError = 3,
  VZVirtualMachineStateStarting = 4,
  VZVirtualMachineStatePausing = 5,
  VZVirtualMachineStateResuming = 6,
  VZVirtualMachineStateStopping = 7,
};

// NS_OPTIONS here makes VZEFIVariableStoreInitializationOptions a plain NSUInteger and puts the
// constant in an anonymous enum, so 0 or a bitwise OR of flags passes as options without a cast.
typedef NS_OPTIONS(NSUInteger, VZEFIVariableStoreInitializationOptions) {
  VZEFIVariableStoreInitializationOptionAllowOverwrite = 1 << 0,
};

// The enumerators start at 0, so a zero-initialised VZDiskImageCachingMode equals the Automatic
// constant.
typedef NS_ENUM(NSInteger, VZDiskImageCachingMode) {
  VZDiskImageCachingModeAutomatic = 0,
  VZDiskImageCachingModeUncached = 1,
  VZDiskImageCachingModeCached = 2,
};

// No enumerator is 0 here, so a zero-initialised VZDiskImageSynchronizationMode matches none of
// the named modes and has to be set explicitly.
typedef NS_ENUM(NSInteger, VZDiskImageSynchronizationMode) {
  VZDiskImageSynchronizationModeFull = 1,
  VZDiskImageSynchronizationModeFsync = 2,
  VZDiskImageSynchronizationModeNone = 3,
};

// Boot and platform
@interface VZBootLoader : NSObject <NSCopying>
- (instancetype)init NS_UNAVAILABLE;
// Marking init unavailable turns any [[VZBootLoader alloc] init] into a compile error; subclasses
// such as VZEFIBootLoader redeclare init to allow it again, and the same pattern repeats for each
// abstract base below.
@end

@interface VZEFIVariableStore : NSObject
- (instancetype)init NS_UNAVAILABLE;
- (instancetype)initWithURL:(NSURL*)URL;
- (instancetype)initCreatingVariableStoreAtURL:(NSURL*)URL
                                       options:(VZEFIVariableStoreInitializationOptions)options
                                         error:(NSError**)error;
// Two ways in: initWithURL takes a store at that URL, while initCreatingVariableStoreAtURL creates
// one and reports failure through the NSError out-parameter.
@end

@interface VZEFIBootLoader : VZBootLoader
- (instancetype)init;
// Strong, so the boot loader keeps the variable store alive after the caller drops it.
@property(strong) VZEFIVariableStore* variableStore;
@end

@interface VZPlatformConfiguration : NSObject <NSCopying>
- (instancetype)init NS_UNAVAILABLE;
@end

@interface VZGenericMachineIdentifier : NSObject <NSCopying>
- (instancetype)init;
- (instancetype)initWithDataRepresentation:(NSData*)dataRepresentation;
// Together with initWithDataRepresentation this lets an identifier be saved as NSData and rebuilt
// from the same bytes.
@property(readonly, copy) NSData* dataRepresentation;
@end

@interface VZGenericPlatformConfiguration : VZPlatformConfiguration
- (instancetype)init;
@property(copy) VZGenericMachineIdentifier* machineIdentifier;
@end

// Storage
@interface VZStorageDeviceAttachment : NSObject
- (instancetype)init NS_UNAVAILABLE;
@end

@interface VZDiskImageStorageDeviceAttachment : VZStorageDeviceAttachment
- (instancetype)initWithURL:(NSURL*)url
                   readOnly:(BOOL)readOnly
                cachingMode:(VZDiskImageCachingMode)cachingMode
        synchronizationMode:(VZDiskImageSynchronizationMode)syncMode
                      error:(NSError**)error;
// The only initialiser fails through its NSError out-parameter, so callers check both the returned
// object and the error.
@end

@interface VZStorageDeviceConfiguration : NSObject <NSCopying>
- (instancetype)init NS_UNAVAILABLE;
@end

@interface VZVirtioBlockDeviceConfiguration : VZStorageDeviceConfiguration
- (instancetype)initWithAttachment:(VZStorageDeviceAttachment*)attachment;
@end

// Network
@interface VZMACAddress : NSObject <NSCopying>
- (instancetype)init NS_UNAVAILABLE;
- (instancetype)initWithString:(NSString*)string;
@end

@interface VZNetworkDeviceAttachment : NSObject
- (instancetype)init NS_UNAVAILABLE;
@end

@interface VZNATNetworkDeviceAttachment : VZNetworkDeviceAttachment
- (instancetype)init;
@end

@interface VZNetworkDeviceConfiguration : NSObject <NSCopying>
- (instancetype)init NS_UNAVAILABLE;
@property(copy) VZMACAddress* MACAddress;
// MACAddress is copied on assignment, while attachment is held strongly without copying.
@property(strong) VZNetworkDeviceAttachment* attachment;
@end

@interface VZVirtioNetworkDeviceConfiguration : VZNetworkDeviceConfiguration
- (instancetype)init;
@end

// Sockets
@interface VZSocketDeviceConfiguration : NSObject <NSCopying>
- (instancetype)init NS_UNAVAILABLE;
@end

@interface VZVirtioSocketDeviceConfiguration : VZSocketDeviceConfiguration
- (instancetype)init;
@end

@interface VZSocketDevice : NSObject
- (instancetype)init NS_UNAVAILABLE;
@end

@interface VZVirtioSocketConnection : NSObject
- (instancetype)init NS_UNAVAILABLE;
- (void)close;
// A plain POSIX descriptor, which lets the connection's data be handled with ordinary socket
// calls.
@property(readonly) int fileDescriptor;
@end

@class VZVirtioSocketListener;
// Forward declarations so the delegate protocol below can name both classes before their
// interfaces appear.
@class VZVirtioSocketDevice;

// The method is @optional, so a delegate object may conform to the protocol without implementing
// it.
@protocol VZVirtioSocketListenerDelegate <NSObject>
@optional
- (BOOL)listener:(VZVirtioSocketListener*)listener
    shouldAcceptNewConnection:(VZVirtioSocketConnection*)connection
             fromSocketDevice:(VZVirtioSocketDevice*)socketDevice;
@end

@interface VZVirtioSocketListener : NSObject
- (instancetype)init;
// Weak: the listener does not keep its delegate alive, so whoever sets it must hold a strong
// reference for as long as connections should be accepted.
@property(weak) id<VZVirtioSocketListenerDelegate> delegate;
@end

@interface VZVirtioSocketDevice : VZSocketDevice
- (void)setSocketListener:(VZVirtioSocketListener*)listener forPort:(uint32_t)port;
@end

// Shared directories
@interface VZSharedDirectory : NSObject
- (instancetype)init NS_UNAVAILABLE;
- (instancetype)initWithURL:(NSURL*)url readOnly:(BOOL)readOnly;
@end

@interface VZDirectoryShare : NSObject
- (instancetype)init NS_UNAVAILABLE;
@end

@interface VZMultipleDirectoryShare : VZDirectoryShare
- (instancetype)initWithDirectories:(NSDictionary<NSString*, VZSharedDirectory*>*)directories;
@end

@interface VZDirectorySharingDeviceConfiguration : NSObject <NSCopying>
- (instancetype)init NS_UNAVAILABLE;
@end

@interface VZVirtioFileSystemDeviceConfiguration : VZDirectorySharingDeviceConfiguration
- (instancetype)initWithTag:(NSString*)tag;
// The share is typed as the VZDirectoryShare base, so a VZMultipleDirectoryShare can be assigned
// here.
@property(strong) VZDirectoryShare* share;
@end

// Entropy and console
@interface VZEntropyDeviceConfiguration : NSObject <NSCopying>
- (instancetype)init NS_UNAVAILABLE;
@end

@interface VZVirtioEntropyDeviceConfiguration : VZEntropyDeviceConfiguration
- (instancetype)init;
@end

@interface VZSerialPortAttachment : NSObject
- (instancetype)init NS_UNAVAILABLE;
@end

@interface VZFileHandleSerialPortAttachment : VZSerialPortAttachment
- (instancetype)initWithFileHandleForReading:(NSFileHandle*)fileHandleForReading
                        fileHandleForWriting:(NSFileHandle*)fileHandleForWriting;
@end

@interface VZSerialPortConfiguration : NSObject <NSCopying>
- (instancetype)init NS_UNAVAILABLE;
@property(strong) VZSerialPortAttachment* attachment;
@end

@interface VZVirtioConsoleDeviceSerialPortConfiguration : VZSerialPortConfiguration
- (instancetype)init;
@end

// The machine
@interface VZVirtualMachineConfiguration : NSObject <NSCopying>
- (instancetype)init;
@property(strong) VZBootLoader* bootLoader;
@property NSUInteger CPUCount;
@property uint64_t memorySize;
@property(strong) VZPlatformConfiguration* platform;
// Each device array is a copy property, so later changes to a mutable array passed in do not reach
// the configuration.
@property(copy) NSArray<VZStorageDeviceConfiguration*>* storageDevices;
@property(copy) NSArray<VZNetworkDeviceConfiguration*>* networkDevices;
@property(copy) NSArray<VZSocketDeviceConfiguration*>* socketDevices;
@property(copy) NSArray<VZDirectorySharingDeviceConfiguration*>* directorySharingDevices;
@property(copy) NSArray<VZEntropyDeviceConfiguration*>* entropyDevices;
@property(copy) NSArray<VZSerialPortConfiguration*>* serialPorts;
- (BOOL)validateWithError:(NSError**)error;
@end

@class VZVirtualMachine;

// Both callbacks are @optional; they report a guest-initiated stop and a stop caused by an error
// respectively.
@protocol VZVirtualMachineDelegate <NSObject>
@optional
- (void)guestDidStopVirtualMachine:(VZVirtualMachine*)virtualMachine;
- (void)virtualMachine:(VZVirtualMachine*)virtualMachine didStopWithError:(NSError*)error;
@end

@interface VZVirtualMachine : NSObject
+ (instancetype)new NS_UNAVAILABLE;
- (instancetype)init NS_UNAVAILABLE;
- (instancetype)initWithConfiguration:(VZVirtualMachineConfiguration*)configuration
                                queue:(dispatch_queue_t)queue;
// A class property with getter isSupported, readable as VZVirtualMachine.supported or
// [VZVirtualMachine isSupported].
@property(class, readonly, getter=isSupported) BOOL supported;
// Weak like the listener's delegate, so the delegate object must be kept alive elsewhere.
@property(weak) id<VZVirtualMachineDelegate> delegate;
@property(readonly) VZVirtualMachineState state;
@property(readonly) BOOL canStart;
@property(readonly) BOOL canStop;
@property(readonly) BOOL canRequestStop;
// Elements are typed as the VZSocketDevice base; calling setSocketListener:forPort: needs a cast
// to VZVirtioSocketDevice, the only class here that declares it.
@property(readonly) NSArray<VZSocketDevice*>* socketDevices;
- (void)startWithCompletionHandler:(void (^)(NSError* errorOrNil))completionHandler;
- (void)stopWithCompletionHandler:(void (^)(NSError* errorOrNil))completionHandler;
- (BOOL)requestStopWithError:(NSError**)error;
@end
