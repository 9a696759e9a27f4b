// Texts of the connections screens, German and English: the same keys in the same order.

export const connectionsDe = {};

export const connectionsEn: typeof connectionsDe = {};
