// Notifications are refused to every origin but the asked ones, and the engine
// shows a remembered "block" to the page as "default": such pages are told
// "denied", as they were answered. The answer cannot change before the next start.
(() => {
    const asked = __ASKED_ORIGINS__;
    const blocked = __BLOCKED_ORIGINS__;
    if (typeof Notification === 'undefined') return;
    if (asked.includes(location.origin) && !blocked.includes(location.origin)) return;
    Object.defineProperty(Notification, 'permission', {configurable: true, enumerable: true, get: () => 'denied'});
    if (typeof Permissions === 'undefined') return;
    const query = Permissions.prototype.query;
    Permissions.prototype.query = function (descriptor) {
        return query.call(this, descriptor).then((status) => {
            if (descriptor && descriptor.name === 'notifications' && status.state === 'prompt')
                Object.defineProperty(status, 'state', {value: 'denied', configurable: true});
            return status;
        });
    };
})();
