// Texts of the instance screens, German and English: the same keys in the same order.

export const instanceDe = {};

export const instanceEn: typeof instanceDe = {};
