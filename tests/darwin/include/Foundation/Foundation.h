// Stand-in for Apple's Foundation, objc and dispatch headers, for a syntax-only check of the
// macOS sources on other systems. It declares exactly what those sources use, with the types
// of Apple's documentation (macOS 13 SDK, arm64), and nothing more: a call that is not declared
// here is either a mistake in the sources or a declaration to add from the documentation.
#pragma once

#include <stdint.h>

// objc: arm64 Macs define BOOL as bool.
typedef bool BOOL;
#define YES __objc_yes
#define NO __objc_no
#define nil nullptr
typedef long NSInteger;
typedef unsigned long NSUInteger;
#define NS_ENUM(type, name) \
  enum name : type name;    \
  enum name : type
// In C++ Apple's options are the plain integer type, so that 0 and A | B need no cast.
#define NS_OPTIONS(type, name) \
  type name;                   \
  enum : type
#define NS_UNAVAILABLE __attribute__((unavailable))

@protocol NSObject
@end

__attribute__((objc_root_class))
@interface NSObject<NSObject>
+ (instancetype)alloc;
+ (instancetype)new;
- (instancetype)init;
@end

@protocol NSCopying
@end

// dispatch: with Objective-C's automatic reference counting, queues are objects.
@protocol OS_dispatch_queue <NSObject>
@end
@protocol OS_dispatch_queue_attr <NSObject>
@end
typedef NSObject<OS_dispatch_queue>* dispatch_queue_t;
typedef NSObject<OS_dispatch_queue_attr>* dispatch_queue_attr_t;
typedef void (^dispatch_block_t)(void);
#define DISPATCH_QUEUE_SERIAL nullptr
extern "C" dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr);
extern "C" void dispatch_sync(dispatch_queue_t queue, dispatch_block_t block);

// Foundation
typedef struct _NSRange {
  NSUInteger location;
  NSUInteger length;
} NSRange;
inline NSRange NSMakeRange(NSUInteger location, NSUInteger length) { return {location, length}; }

typedef NSUInteger NSStringEncoding;
enum : NSStringEncoding { NSUTF8StringEncoding = 4 };

@interface NSString : NSObject <NSCopying>
+ (instancetype)stringWithUTF8String:(const char*)nullTerminatedCString;
- (instancetype)initWithBytes:(const void*)bytes
                       length:(NSUInteger)len
                     encoding:(NSStringEncoding)encoding;
@property(readonly) NSUInteger length;
@property(readonly) const char* UTF8String;
@end

@interface NSError : NSObject
@property(readonly, copy) NSString* localizedDescription;
@property(readonly, copy) NSString* localizedFailureReason;
@end

typedef NSString* NSExceptionName;
@interface NSException : NSObject <NSCopying>
@property(readonly, copy) NSExceptionName name;
@property(readonly, copy) NSString* reason;
@end

@interface NSURL : NSObject <NSCopying>
+ (NSURL*)fileURLWithPath:(NSString*)path;
+ (NSURL*)fileURLWithPath:(NSString*)path isDirectory:(BOOL)isDir;
- (NSURL*)URLByAppendingPathComponent:(NSString*)pathComponent;
@property(readonly, copy) NSString* path;
@end

@interface NSData : NSObject <NSCopying>
+ (instancetype)data;
+ (instancetype)dataWithContentsOfURL:(NSURL*)url;
@property(readonly) const void* bytes;
@property(readonly) NSUInteger length;
@end

@interface NSMutableData : NSData
- (void)appendBytes:(const void*)bytes length:(NSUInteger)length;
- (void)replaceBytesInRange:(NSRange)range
                  withBytes:(const void*)replacementBytes
                     length:(NSUInteger)replacementLength;
@end

@interface NSArray<ObjectType> : NSObject <NSCopying>
// What an array literal calls.
+ (instancetype)arrayWithObjects:(const ObjectType[])objects count:(NSUInteger)cnt;
@property(readonly) ObjectType firstObject;
@end

@interface NSDictionary<KeyType, ObjectType> : NSObject <NSCopying>
@end

@interface NSMutableDictionary<KeyType, ObjectType> : NSDictionary <KeyType, ObjectType>
+ (instancetype)dictionary;
- (void)setObject:(ObjectType)anObject forKey:(KeyType<NSCopying>)aKey;
@end

@interface NSFileManager : NSObject
@property(class, readonly, strong) NSFileManager* defaultManager;
- (BOOL)fileExistsAtPath:(NSString*)path;
@end

@interface NSFileHandle : NSObject
+ (instancetype)fileHandleForWritingToURL:(NSURL*)url error:(NSError**)error;
- (BOOL)seekToEndReturningOffset:(unsigned long long*)offsetInFile error:(NSError**)error;
@end
