// The framework-facing object behind one bridge handle. Every property is read and written on
// `queue` only, which also delivers the framework's callbacks, so none of them needs atomicity.
#import <Foundation/Foundation.h>
#import <Virtualization/Virtualization.h>

#include "virtualization/vm_lifecycle.hpp"

@interface TarnelVM : NSObject <VZVirtualMachineDelegate, VZVirtioSocketListenerDelegate>

@property(nonatomic, strong) VZVirtualMachine* machine;
@property(nonatomic, strong) dispatch_queue_t queue;
// The last asynchronous failure; once set, every state query reports it. Kept by the lifecycle.
@property(nonatomic, copy) NSString* failure;
// The guest's telemetry connection (at most one) and what it sent that is not consumed yet.
@property(nonatomic, strong) VZVirtioSocketConnection* metricsConnection;
@property(nonatomic, strong) NSMutableData* metricsBuffer;

// The start, stop and teardown decisions.
- (tarnel::vz::VmLifecycle&)lifecycle;

// Listens for the guest's telemetry connections on `port` of the machine's socket device.
- (void)listenForMetricsOnPort:(uint32_t)port;
- (void)closeMetricsConnection;

@end

// What the user sees of a framework error.
NSString* TarnelDescribeError(NSError* error);
