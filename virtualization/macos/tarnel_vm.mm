#import "virtualization/macos/tarnel_vm.h"

NSString* TarnelDescribeError(NSError* error) {
  NSString* description = error.localizedDescription;
  return description.length > 0 ? description : @"Unknown virtualization error";
}

@implementation TarnelVM {
  // The socket device's listener delegate is weak and Apple does not document that the device
  // keeps its listener alive, so the listener is held here for as long as the VM.
  VZVirtioSocketListener* _metricsListener;
  tarnel::vz::VmLifecycle _lifecycle;
}

- (tarnel::vz::VmLifecycle&)lifecycle {
  return _lifecycle;
}

- (NSString*)failure {
  const auto& failure = _lifecycle.failure();
  return failure ? [NSString stringWithUTF8String:failure->c_str()] : nil;
}

- (void)setFailure:(NSString*)failure {
  _lifecycle.fail(failure.UTF8String);
}

- (void)listenForMetricsOnPort:(uint32_t)port {
  _metricsListener = [[VZVirtioSocketListener alloc] init];
  _metricsListener.delegate = self;
  VZVirtioSocketDevice* device = (VZVirtioSocketDevice*)self.machine.socketDevices.firstObject;
  [device setSocketListener:_metricsListener forPort:port];
}

- (void)closeMetricsConnection {
  [self.metricsConnection close];
  self.metricsConnection = nil;
  self.metricsBuffer = nil;
}

- (void)virtualMachine:(VZVirtualMachine*)virtualMachine didStopWithError:(NSError*)error {
  self.failure = TarnelDescribeError(error);
}

// The next state query sees the stopped state; nothing else is to be done.
- (void)guestDidStopVirtualMachine:(VZVirtualMachine*)virtualMachine {
}

// The guest's sender reconnects after it lost its connection, so the newest one is the live one.
- (BOOL)listener:(VZVirtioSocketListener*)listener
    shouldAcceptNewConnection:(VZVirtioSocketConnection*)connection
             fromSocketDevice:(VZVirtioSocketDevice*)socketDevice {
  [self.metricsConnection close];
  self.metricsConnection = connection;
  self.metricsBuffer = [NSMutableData data];
  return YES;
}

@end
