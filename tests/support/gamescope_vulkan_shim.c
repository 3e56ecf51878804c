// Test-only LD_PRELOAD shim that lets gamescope composite on lavapipe, a GPU-less Vulkan driver:
// it claims the DRM device that gamescope insists on, withholds at device creation what lavapipe
// lacks, and mends the row length of gamescope's buffer-to-image copies. Never shipped.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysmacros.h>
#include <vulkan/vulkan.h>
#include <xf86drm.h>

// A render node that need not exist; gamescope opens kRenderPath in its place, as a machine
// without a GPU has no node at all.
enum { kRenderMajor = 226, kRenderMinor = 128 };
static const char kRenderPath[] = "/dev/null";

static const char kDrmExtension[] = VK_EXT_PHYSICAL_DEVICE_DRM_EXTENSION_NAME;

static PFN_vkGetInstanceProcAddr real_get_instance_proc_addr(void) {
  static PFN_vkGetInstanceProcAddr real;
  // Through a data pointer: ISO C has no cast from dlsym's result to a function.
  if (real == NULL) *(void**)&real = dlsym(RTLD_NEXT, "vkGetInstanceProcAddr");
  return real;
}

static PFN_vkGetDeviceProcAddr real_get_device_proc_addr;
static PFN_vkEnumerateDeviceExtensionProperties real_enumerate_extensions;
static PFN_vkGetPhysicalDeviceProperties2 real_get_properties2;
static PFN_vkCreateDevice real_create_device;
static PFN_vkCmdCopyBufferToImage real_copy_buffer_to_image;

// Lists the driver's extensions plus VK_EXT_physical_device_drm.
static VkResult VKAPI_CALL enumerate_extensions(VkPhysicalDevice device, const char* layer,
                                                uint32_t* count,
                                                VkExtensionProperties* properties) {
  if (layer != NULL) return real_enumerate_extensions(device, layer, count, properties);
  uint32_t real_count = 0;
  VkResult result = real_enumerate_extensions(device, NULL, &real_count, NULL);
  if (result != VK_SUCCESS) return result;
  if (properties == NULL) {
    *count = real_count + 1;
    return VK_SUCCESS;
  }
  VkExtensionProperties* all = calloc(real_count + 1, sizeof *all);
  if (all == NULL) return VK_ERROR_OUT_OF_HOST_MEMORY;
  result = real_enumerate_extensions(device, NULL, &real_count, all);
  if (result == VK_SUCCESS || result == VK_INCOMPLETE) {
    strcpy(all[real_count].extensionName, kDrmExtension);
    all[real_count].specVersion = VK_EXT_PHYSICAL_DEVICE_DRM_SPEC_VERSION;
    const uint32_t total = real_count + 1;
    const uint32_t given = *count < total ? *count : total;
    memcpy(properties, all, given * sizeof *all);
    *count = given;
    result = given < total ? VK_INCOMPLETE : VK_SUCCESS;
  }
  free(all);
  return result;
}

static void VKAPI_CALL get_properties2(VkPhysicalDevice device,
                                       VkPhysicalDeviceProperties2* properties) {
  real_get_properties2(device, properties);
  for (VkBaseOutStructure* next = properties->pNext; next != NULL; next = next->pNext) {
    if (next->sType != VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRM_PROPERTIES_EXT) continue;
    VkPhysicalDeviceDrmPropertiesEXT* drm = (VkPhysicalDeviceDrmPropertiesEXT*)next;
    drm->hasPrimary = VK_FALSE;
    drm->hasRender = VK_TRUE;
    drm->renderMajor = kRenderMajor;
    drm->renderMinor = kRenderMinor;
  }
}

static int is_withheld(const char* extension) {
  return strcmp(extension, kDrmExtension) == 0 ||
         strcmp(extension, VK_EXT_EXTERNAL_MEMORY_DMA_BUF_EXTENSION_NAME) == 0;
}

static VkResult VKAPI_CALL create_device(VkPhysicalDevice physical, const VkDeviceCreateInfo* info,
                                         const VkAllocationCallbacks* allocator, VkDevice* device) {
  VkDeviceCreateInfo changed = *info;
  const char** names = calloc(info->enabledExtensionCount + 1, sizeof *names);
  VkDeviceQueueCreateInfo* queues = calloc(info->queueCreateInfoCount + 1, sizeof *queues);
  if (names == NULL || queues == NULL) {
    free(names);
    free(queues);
    return VK_ERROR_OUT_OF_HOST_MEMORY;
  }
  uint32_t kept = 0;
  for (uint32_t i = 0; i < info->enabledExtensionCount; ++i) {
    if (!is_withheld(info->ppEnabledExtensionNames[i])) {
      names[kept++] = info->ppEnabledExtensionNames[i];
    }
  }
  changed.enabledExtensionCount = kept;
  changed.ppEnabledExtensionNames = names;
  // The queue's priority class needs privileges and a driver that offers it.
  for (uint32_t i = 0; i < info->queueCreateInfoCount; ++i) {
    queues[i] = info->pQueueCreateInfos[i];
    const VkBaseInStructure** link = (const VkBaseInStructure**)&queues[i].pNext;
    while (*link != NULL) {
      if ((*link)->sType == VK_STRUCTURE_TYPE_DEVICE_QUEUE_GLOBAL_PRIORITY_CREATE_INFO_KHR) {
        *link = (*link)->pNext;
      } else {
        link = (const VkBaseInStructure**)&(*link)->pNext;
      }
    }
  }
  changed.pQueueCreateInfos = queues;
  // lavapipe has no YCbCr conversion; gamescope asks for it whether or not a client needs it.
  // Its own feature structures, changed in place.
  for (const VkBaseInStructure* next = info->pNext; next != NULL; next = next->pNext) {
    if (next->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES) {
      ((VkPhysicalDeviceVulkan11Features*)next)->samplerYcbcrConversion = VK_FALSE;
    } else if (next->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SAMPLER_YCBCR_CONVERSION_FEATURES) {
      ((VkPhysicalDeviceSamplerYcbcrConversionFeatures*)next)->samplerYcbcrConversion = VK_FALSE;
    }
  }
  const VkResult result = real_create_device(physical, &changed, allocator, device);
  free(names);
  free(queues);
  return result;
}

// gamescope 3.11 gives a shared-memory buffer's stride in bytes where Vulkan counts texels; only
// its path for GPU-less clients meets it, and every such image has 4 bytes a texel.
static void VKAPI_CALL copy_buffer_to_image(VkCommandBuffer commands, VkBuffer buffer,
                                            VkImage image, VkImageLayout layout, uint32_t count,
                                            const VkBufferImageCopy* regions) {
  VkBufferImageCopy* mended = calloc(count + 1, sizeof *mended);
  if (mended == NULL) {
    real_copy_buffer_to_image(commands, buffer, image, layout, count, regions);
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    mended[i] = regions[i];
    mended[i].bufferRowLength /= 4;
  }
  real_copy_buffer_to_image(commands, buffer, image, layout, count, mended);
  free(mended);
}

static PFN_vkVoidFunction wrap(const char* name, PFN_vkVoidFunction real) {
  if (real == NULL) return NULL;
  if (strcmp(name, "vkCmdCopyBufferToImage") == 0) {
    real_copy_buffer_to_image = (PFN_vkCmdCopyBufferToImage)real;
    return (PFN_vkVoidFunction)copy_buffer_to_image;
  }
  return real;
}

static PFN_vkVoidFunction VKAPI_CALL get_device_proc_addr(VkDevice device, const char* name) {
  return wrap(name, real_get_device_proc_addr(device, name));
}

PFN_vkVoidFunction VKAPI_CALL vkGetInstanceProcAddr(VkInstance instance, const char* name) {
  const PFN_vkGetInstanceProcAddr real = real_get_instance_proc_addr();
  if (real == NULL) return NULL;
  const PFN_vkVoidFunction function = real(instance, name);
  if (function == NULL) return NULL;
  if (strcmp(name, "vkGetDeviceProcAddr") == 0) {
    real_get_device_proc_addr = (PFN_vkGetDeviceProcAddr)function;
    return (PFN_vkVoidFunction)get_device_proc_addr;
  }
  if (strcmp(name, "vkEnumerateDeviceExtensionProperties") == 0) {
    real_enumerate_extensions = (PFN_vkEnumerateDeviceExtensionProperties)function;
    return (PFN_vkVoidFunction)enumerate_extensions;
  }
  if (strcmp(name, "vkGetPhysicalDeviceProperties2") == 0 ||
      strcmp(name, "vkGetPhysicalDeviceProperties2KHR") == 0) {
    real_get_properties2 = (PFN_vkGetPhysicalDeviceProperties2)function;
    return (PFN_vkVoidFunction)get_properties2;
  }
  if (strcmp(name, "vkCreateDevice") == 0) {
    real_create_device = (PFN_vkCreateDevice)function;
    return (PFN_vkVoidFunction)create_device;
  }
  return wrap(name, function);
}

// The device behind the render node above; any other goes to libdrm.
int drmGetDeviceFromDevId(dev_t id, uint32_t flags, drmDevicePtr* device) {
  if (major(id) != kRenderMajor || minor(id) != kRenderMinor) {
    int (*real)(dev_t, uint32_t, drmDevicePtr*) = NULL;
    *(void**)&real = dlsym(RTLD_NEXT, "drmGetDeviceFromDevId");
    return real != NULL ? real(id, flags, device) : -ENODEV;
  }
  // One block, as libdrm allocates it, so that its drmFreeDevice frees it.
  struct Block {
    drmDevice device;
    char* nodes[DRM_NODE_MAX];
    char path[sizeof kRenderPath];
  };
  struct Block* block = calloc(1, sizeof *block);
  if (block == NULL) return -ENOMEM;
  memcpy(block->path, kRenderPath, sizeof kRenderPath);
  block->nodes[DRM_NODE_RENDER] = block->path;
  block->device.nodes = block->nodes;
  block->device.available_nodes = 1 << DRM_NODE_RENDER;
  block->device.bustype = DRM_BUS_PLATFORM;
  *device = &block->device;
  return 0;
}
