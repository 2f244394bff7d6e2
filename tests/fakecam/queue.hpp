// The buffer queue of the emulated device, modelled on the kernel's
// videobuf2 core, and the producer thread that fills it.
#pragma once

#include <mutex>

#include "device.hpp"

namespace fakecam {

// One request on one handle, made under stateMutex().
struct Call {
  Handle& handle;
  Device& device;
  std::unique_lock<std::mutex>& lock;
};

// Each returns 0 or the errno the kernel would.
int requestBuffers(Call& call, v4l2_requestbuffers& request);
int createBuffers(Call& call, v4l2_create_buffers& request);
int queryBuffer(Call& call, v4l2_buffer& buffer);
int queueBuffer(Call& call, v4l2_buffer& buffer);
int dequeueBuffer(Call& call, v4l2_buffer& buffer);
int streamOn(Call& call, uint32_t type);
int streamOff(Call& call, uint32_t type);

// What vb2 does when the owner's file is released: stop streaming and free
// the buffers. May drop the lock while the producer ends.
void releaseQueue(Device& device, std::unique_lock<std::mutex>& lock);

// The client mapping side of the queue.
void* mapBuffer(Handle& handle, void* addr, size_t length, int prot, int flags, off_t offset, int& error);
void forgetMappings(void* addr, size_t length);

// Producer thread (producer.cpp). startProducer returns 0 or an errno.
int startProducer(Device& device);
void stopProducer(Device& device, std::unique_lock<std::mutex>& lock);

// The camera goes away: from now on every request fails with ENODEV and
// each handle's descriptor reports POLLHUP.
void unplugDevice(Device& device);

}  // namespace fakecam
