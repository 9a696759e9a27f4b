// Texts of the instance screens, German and English: the same keys in the same order.

export const instanceDe = {
  ipv4: 'IPv4',
  ipv6: 'IPv6',
  hostname: 'Hostname',
};

export const instanceEn: typeof instanceDe = {
  ipv4: 'IPv4',
  ipv6: 'IPv6',
  hostname: 'Hostname',
};
