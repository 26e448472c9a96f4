/* Records, opcodes and entry types exchanged between a host and a module library.
 * Plain C so that both sides of the interface (and C hosts) can include it. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Every boundary function except the load notification uses the caller-cleans stack form.
 * On 32-bit x86 we spell it out so a different default (e.g. -mrtd) cannot change it. */
#if defined(__i386__) || defined(_M_IX86)
#define QN_CDECL __attribute__((cdecl))
#define QN_STDCALL __attribute__((stdcall))
#else
#define QN_CDECL
#define QN_STDCALL
#endif

#if defined(_WIN32)
#define QN_EXPORT __declspec(dllexport)
#else
#define QN_EXPORT __attribute__((visibility("default")))
#endif

/* The host callback's result carries counts, clocks and buffer addresses. On the 32-bit target
 * it is the 32-bit integer of the interface; a 64-bit build widens it so an address still fits. */
typedef intptr_t QNHostResult;

enum {
  QN_SDK_VERSION = 2050,
  QN_PLUGIN_MAGIC = 0x514E504C, /* "QNPL", first character in the most significant byte */
  QN_PLUGIN_VERSION = 1,
  QN_MODULE_TYPE_AUDIO = 1 /* the only type makeModule creates */
};

/* Opcodes a module sends to the host. opt is always 0.0. */
enum {
  HOST_PIN_STATUS = 0,      /* index pin, value status, ptr sample clock as a number */
  HOST_PIN_CONNECTED = 1,   /* index pin; result non-zero when connected */
  HOST_SAMPLE_CLOCK = 3,    /* result: current sample clock (uint32) */
  HOST_PIN_OUTPUT = 4,      /* index pin, value to send, ptr sample clock as a number */
  HOST_PIN_BUFFER = 7,      /* index pin; result: address of the pin's sample buffer */
  HOST_PIN_BLOCK_CLOCK = 8, /* index pin; result: sample clock of the buffer's first sample */
  HOST_PIN_COUNT = 14,      /* result: number of pins the host holds for the instance */
  HOST_ADD_EVENT = 19,      /* ptr: QNEvent valid only during the call */
  HOST_PROCESS_CHANGED = 22 /* the record's process_routine has a new entry */
};

/* Opcodes the host sends through dispatcher_callback. */
enum {
  MOD_OPEN = 0,
  MOD_CLOSE = 1,              /* result 1; the instance and its record are gone afterwards */
  MOD_SET_SAMPLE_RATE = 2,    /* opt: samples per second */
  MOD_SET_BLOCK_SIZE = 3,     /* value: samples */
  MOD_GET_PIN_PROPERTIES = 6, /* index pin, ptr QNPinProperties*; result 1 or 0 */
  MOD_RETIRED_7 = 7,
  MOD_COMMAND_8 = 8,
  MOD_RETIRED_10 = 10,
  MOD_MESSAGE = 12 /* index and ptr passed on */
};

enum { EV_PIN_STATUS = 0, EV_DATA = 2, EV_RUN_ROUTINE = 21 };

enum { PIN_STATUS_STEADY = 0, PIN_STATUS_TRANSIENT = 1, PIN_STATUS_STREAMING = 2 };

enum { DIR_INPUT = 0, DIR_OUTPUT = 1 };

enum { DT_FSAMPLE = 5 /* stream of 32-bit float samples */ };

enum { PF_AUTODUPLICATE = 8 };

typedef struct QNPlugin QNPlugin;

/* [any thread, from inside a call into the instance] the host's entry, handed to makeModule. */
typedef QNHostResult(QN_CDECL *qnaudioMasterCallback)(QNPlugin *plugin, int32_t opcode,
                                                      int32_t index, int32_t value, void *ptr,
                                                      float opt);

/* [any thread, one call at a time per instance] takes the record's own address. */
typedef int32_t(QN_CDECL *QNDispatcherCallback)(QNPlugin *plugin, int32_t opcode, int32_t index,
                                                int32_t value, void *ptr, float opt);

/* [audio thread] once per block after MOD_OPEN; takes the record's object value. */
typedef void(QN_CDECL *QNProcessRoutine)(void *object, int32_t position, int32_t count);

struct QNEvent;
/* [any thread] delivers a timed event when the sample clock equals its time_stamp. */
typedef void(QN_CDECL *QNEventCallback)(void *object, struct QNEvent *event);

/* Filled by getModuleProperties; the library writes the four named fields only. */
typedef struct QNModuleProperties {
  const char *name;      /* display name */
  const char *id;        /* unique identifier */
  const char *about;     /* about text */
  uint8_t host_bytes[8]; /* never written by the library */
  int32_t sdk_version;   /* QN_SDK_VERSION, written on every call */
} QNModuleProperties;

/* One lives inside every instance; the host knows the instance only by this record's address.
 * Valid from makeModule until MOD_CLOSE returns. */
struct QNPlugin {
  uint32_t magic;      /* QN_PLUGIN_MAGIC */
  int32_t version;     /* QN_PLUGIN_VERSION */
  void *host_reserved; /* makeModule's fourth argument, never read by the library */
  void *object;        /* the instance holding this record */
  uint32_t reserved_1;
  QNDispatcherCallback dispatcher_callback;
  QNProcessRoutine process_routine; /* changes only through SetProcessFunction */
  QNEventCallback event_callback;
  uint8_t reserved_2[16];
};

/* One pin's description. A module writes only the fields it uses. */
typedef struct QNPinProperties {
  /* The module's variable for the pin; for DT_FSAMPLE the host stores the buffer address there. */
  void *variable_ptr;
  int32_t direction; /* DIR_INPUT or DIR_OUTPUT */
  int32_t datatype;  /* DT_ code */
  const char *name;
  const char *default_value; /* as text */
  const char *extra_text;
  uint32_t flags; /* PF_ bits */
  uint32_t reserved;
} QNPinProperties;

/* A timed event. Posted records live only for the duration of HOST_ADD_EVENT. */
typedef struct QNEvent {
  uint32_t time_stamp; /* sample clock at which the event applies */
  int32_t event_type;  /* EV_ code */
  int32_t value_1;
  int32_t value_2;
  void *ptr;
  struct QNEvent *next; /* null in posted events; never read by the library */
} QNEvent;

/* The two exports, undecorated. */
typedef int32_t(QN_CDECL *QNGetModulePropertiesFunction)(int32_t index, QNModuleProperties *props);
typedef QNPlugin *(QN_CDECL *QNMakeModuleFunction)(int32_t index, int32_t type,
                                                   qnaudioMasterCallback host, void *host_reserved);

#ifdef __cplusplus
}
#endif

/* Byte layout of the 32-bit target. A layout change must break the build, not a host. */
#if UINTPTR_MAX == 0xFFFFFFFFu
#ifdef __cplusplus
#define QN_LAYOUT_ASSERT(condition) static_assert(condition, #condition)
#else
#define QN_LAYOUT_ASSERT(condition) _Static_assert(condition, #condition)
#endif
QN_LAYOUT_ASSERT(sizeof(QNModuleProperties) == 24);
QN_LAYOUT_ASSERT(offsetof(QNModuleProperties, name) == 0);
QN_LAYOUT_ASSERT(offsetof(QNModuleProperties, id) == 4);
QN_LAYOUT_ASSERT(offsetof(QNModuleProperties, about) == 8);
QN_LAYOUT_ASSERT(offsetof(QNModuleProperties, host_bytes) == 12);
QN_LAYOUT_ASSERT(offsetof(QNModuleProperties, sdk_version) == 20);

QN_LAYOUT_ASSERT(sizeof(QNPlugin) == 48);
QN_LAYOUT_ASSERT(offsetof(QNPlugin, magic) == 0);
QN_LAYOUT_ASSERT(offsetof(QNPlugin, version) == 4);
QN_LAYOUT_ASSERT(offsetof(QNPlugin, host_reserved) == 8);
QN_LAYOUT_ASSERT(offsetof(QNPlugin, object) == 12);
QN_LAYOUT_ASSERT(offsetof(QNPlugin, reserved_1) == 16);
QN_LAYOUT_ASSERT(offsetof(QNPlugin, dispatcher_callback) == 20);
QN_LAYOUT_ASSERT(offsetof(QNPlugin, process_routine) == 24);
QN_LAYOUT_ASSERT(offsetof(QNPlugin, event_callback) == 28);
QN_LAYOUT_ASSERT(offsetof(QNPlugin, reserved_2) == 32);

QN_LAYOUT_ASSERT(sizeof(QNPinProperties) == 32);
QN_LAYOUT_ASSERT(offsetof(QNPinProperties, variable_ptr) == 0);
QN_LAYOUT_ASSERT(offsetof(QNPinProperties, direction) == 4);
QN_LAYOUT_ASSERT(offsetof(QNPinProperties, datatype) == 8);
QN_LAYOUT_ASSERT(offsetof(QNPinProperties, name) == 12);
QN_LAYOUT_ASSERT(offsetof(QNPinProperties, default_value) == 16);
QN_LAYOUT_ASSERT(offsetof(QNPinProperties, extra_text) == 20);
QN_LAYOUT_ASSERT(offsetof(QNPinProperties, flags) == 24);
QN_LAYOUT_ASSERT(offsetof(QNPinProperties, reserved) == 28);

QN_LAYOUT_ASSERT(sizeof(QNEvent) == 24);
QN_LAYOUT_ASSERT(offsetof(QNEvent, time_stamp) == 0);
QN_LAYOUT_ASSERT(offsetof(QNEvent, event_type) == 4);
QN_LAYOUT_ASSERT(offsetof(QNEvent, value_1) == 8);
QN_LAYOUT_ASSERT(offsetof(QNEvent, value_2) == 12);
QN_LAYOUT_ASSERT(offsetof(QNEvent, ptr) == 16);
QN_LAYOUT_ASSERT(offsetof(QNEvent, next) == 20);
#undef QN_LAYOUT_ASSERT
#endif
