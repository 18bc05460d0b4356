// The engine hands the shell a notification's title and body but not its
// icon: the page's own Notification is wrapped so that the icon, fetched and
// scaled here with the page's credentials, follows the notification.
(() => {
    const handlers = window.webkit && window.webkit.messageHandlers;
    const channel = handlers && handlers.__ICON_HANDLER__;
    if (typeof Notification === 'undefined' || !channel) return;
    const Original = Notification;
    const size = 64;

    const sendIcon = async (title, options) => {
        const source = options && options.icon;
        if (!source) return;
        const response = await fetch(new URL(String(source), location.href), {credentials: 'include'});
        const bitmap = await createImageBitmap(await response.blob());
        const scale = Math.min(1, size / Math.max(bitmap.width, bitmap.height));
        const width = Math.max(1, Math.round(bitmap.width * scale));
        const height = Math.max(1, Math.round(bitmap.height * scale));
        const canvas = document.createElement('canvas');
        canvas.width = width;
        canvas.height = height;
        const context = canvas.getContext('2d');
        context.drawImage(bitmap, 0, 0, width, height);
        const pixels = context.getImageData(0, 0, width, height).data;
        let binary = '';
        for (let i = 0; i < pixels.length; i += 0x8000)
            binary += String.fromCharCode.apply(null, pixels.subarray(i, i + 0x8000));
        channel.postMessage({
            title: String(title),
            body: options.body === undefined ? '' : String(options.body),
            tag: options.tag === undefined ? '' : String(options.tag),
            width, height, rgba: btoa(binary),
        });
    };

    const Wrapped = function Notification(title, options) {
        if (!new.target) return Original(title, options);
        const notification = Reflect.construct(Original, [title, options], new.target);
        sendIcon(title, options).catch(() => {});
        return notification;
    };
    Wrapped.prototype = Original.prototype;
    for (const name of Object.getOwnPropertyNames(Original)) {
        if (['length', 'name', 'prototype'].includes(name)) continue;
        Object.defineProperty(Wrapped, name, {
            configurable: true,
            enumerable: true,
            get: () => Original[name],
        });
    }
    Object.defineProperty(window, 'Notification', {value: Wrapped, writable: true, configurable: true});
})();
