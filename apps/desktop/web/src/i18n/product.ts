/** The front-end's one source of the product's and the virtual devices' names. */
export const productIdentity = {
  isPlaceholder: false,
  codename: "velm",
  displayName: "Velmora",
  bundleId: "io.velmora.desktop",
  keychainService: "io.velmora.desktop",
  virtualMic: {
    manufacturer: "Velmora",
    micName: "Velmora Mic",
    feedName: "Velmora Feed",
    windowsMicSuffix: "Virtual",
    windowsFeedSuffix: "do not select",
    micUid: "io.velmora.desktop.virtualmic",
    feedUid: "io.velmora.desktop.feed",
    driverBundleName: "VELMVirtualMic",
    driverBundleId: "io.velmora.desktop.driver",
  },
} as const;

export const productInfo = {
  displayName: productIdentity.displayName,
  bundleId: productIdentity.bundleId,
  isPlaceholder: productIdentity.isPlaceholder,
  virtualMicName: productIdentity.virtualMic.micName,
  virtualFeedName: `${productIdentity.virtualMic.feedName} (${productIdentity.virtualMic.windowsFeedSuffix})`,
} as const;
