select
    r.rider_id,
    r.membership_type,
    count(t.trip_id) as trips,
    sum(t.duration_minutes) as total_minutes
from {{ ref('stg_riders') }} as r
left join {{ ref('stg_trips') }} as t on t.rider_id = r.rider_id
group by 1, 2
